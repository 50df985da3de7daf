#pragma once
// Reading JSON text once, into a flat document the command readers walk.
//
// It accepts exactly the JSON that nlohmann-json accepts (RFC 8259, UTF-8, a leading byte order
// mark skipped; only a NUL byte after the value, which that reader takes as the end of the text,
// is refused here) and classifies numbers as it does: an integer literal that fits is unsigned
// (or signed when it has a minus sign), anything else is floating point, and a number too large
// for a double is an error. Object members keep their order and every duplicate, so readers can
// refuse a key given twice or take its last value. An array whose every element is an integer
// 0 to 255 is kept as a byte list, so a large byte list costs one byte per element. Nesting has
// no limit and nothing recurses.

#include <nuvex/base/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::backend {

/// What a JSON value is.
enum class JsonKind : std::uint8_t {
  null,
  boolean,
  unsigned_int,  ///< an integer literal from 0 to 2^64-1
  signed_int,    ///< an integer literal with a minus sign, down to -2^63 (also -0)
  floating,      ///< every other number
  string,
  array,  ///< a list of values, or of byte values (see JsonView::holds_bytes)
  object,
};

class JsonView;

/// A parsed JSON text; owns everything its views point into.
class JsonDocument {
 public:
  /// A document holding null.
  JsonDocument();

  /// The root value; valid while the document lives where it is.
  JsonView root() const noexcept;

  /// Parses `text`. The error is the reason nlohmann-json gives for the same text, without its
  /// internal exception tag and with any echoed input cut short (cut_echo), found in the same
  /// single pass. The document is shared, so views into it stay valid however the handles
  /// travel.
  static Expected<std::shared_ptr<const JsonDocument>, std::string> parse(std::string_view text);

  /// One value of the tape. Containers are followed by their children: an object by key and
  /// value pairs.
  struct Node {
    JsonKind kind = JsonKind::null;
    bool byte_list = false;    ///< arrays: the elements are in `bytes_` (no child nodes)
    std::uint32_t length = 0;  ///< floating: length of the number's text
    std::uint64_t a =
        0;  ///< numbers: the value's bits; strings, byte lists: offset; containers: end
    std::uint64_t b = 0;  ///< strings: length; floating: offset of its text; containers: count
  };

 private:
  friend class JsonView;
  friend class JsonParser;

  std::vector<Node> nodes_;
  std::string strings_;
  std::vector<std::uint8_t> bytes_;
};

/// One value inside a JsonDocument. Cheap to copy; valid while the document lives.
class JsonView {
 public:
  /// A view of null, in no document.
  JsonView() = default;

  JsonKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == JsonKind::null; }
  bool is_string() const noexcept { return kind_ == JsonKind::string; }
  bool is_array() const noexcept { return kind_ == JsonKind::array; }
  bool is_object() const noexcept { return kind_ == JsonKind::object; }

  bool boolean() const noexcept { return value_ != 0; }
  std::uint64_t unsigned_value() const noexcept { return value_; }
  std::int64_t signed_value() const noexcept;
  double float_value() const noexcept;
  /// A number as written (integers in their one decimal form, floating point as in the text).
  std::string number_text() const;
  /// The text of a string value.
  std::string_view string() const noexcept;

  /// Arrays: elements; objects: members.
  std::size_t size() const noexcept;
  /// True for an array kept as byte values (every element an integer 0 to 255).
  bool holds_bytes() const noexcept { return node_ != nullptr && node_->byte_list; }
  /// The elements of a byte-value array.
  std::span<const std::uint8_t> bytes() const noexcept;

  /// Calls `fn(JsonView element)` for each array element in order until it returns false.
  template <class Fn>
  void for_each_element(Fn&& fn) const;
  /// Calls `fn(std::string_view key, JsonView value)` for each object member in order
  /// (duplicates included) until it returns false.
  template <class Fn>
  void for_each_member(Fn&& fn) const;

  /// The value of the last member named `key` (as a reader that keeps the last value of a key
  /// sees it); none for a missing key or a value that is no object.
  std::optional<JsonView> find(std::string_view key) const;

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* document, std::size_t index) noexcept;
  static JsonView byte_element(std::uint8_t value) noexcept;
  // The index of the next sibling of the value at `index`.
  std::size_t next(std::size_t index) const noexcept;

  const JsonDocument* document_ = nullptr;
  const JsonDocument::Node* node_ = nullptr;  // null for a byte-list element
  std::size_t index_ = 0;
  JsonKind kind_ = JsonKind::null;
  std::uint64_t value_ = 0;
};

template <class Fn>
void JsonView::for_each_element(Fn&& fn) const {
  if (kind_ != JsonKind::array) return;
  if (node_->byte_list) {
    for (const std::uint8_t byte : bytes()) {
      if (!fn(byte_element(byte))) return;
    }
    return;
  }
  for (std::size_t at = index_ + 1, end = node_->a; at < end; at = next(at)) {
    if (!fn(JsonView(document_, at))) return;
  }
}

template <class Fn>
void JsonView::for_each_member(Fn&& fn) const {
  if (kind_ != JsonKind::object) return;
  for (std::size_t at = index_ + 1, end = node_->a; at < end;) {
    const JsonView key(document_, at);
    const std::size_t value_at = at + 1;
    if (!fn(key.string(), JsonView(document_, value_at))) return;
    at = next(value_at);
  }
}

}  // namespace nuvex::backend
