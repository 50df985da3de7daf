#pragma once
// Feeding nlohmann's SAX reader while keeping track of how far it has read, so that our own
// reading errors can name a line and column like the reader's do.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace nuvex::update::detail {

/// A character iterator that records the furthest position handed to the reader.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char** furthest_;
};

/// " at line L column C" for the byte `offset` bytes into `text` (the column counts the bytes
/// read on that line, as the reader's own messages do).
std::string position_suffix(std::string_view text, std::size_t offset);

/// The message of an nlohmann parse error without its "[json.exception...] parse error at
/// line L, column C: " prefix.
std::string reader_message(const char* what);

}  // namespace nuvex::update::detail
