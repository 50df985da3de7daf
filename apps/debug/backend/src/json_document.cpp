/*
 * Parses JSON text into a JsonDocument laid out as a flat tape. nodes_ holds one Node per value in
 * document order, strings_ holds decoded string contents and the source text of floating numbers,
 * and bytes_ holds the elements of arrays that are all integers 0 to 255. JsonParser reads the
 * text once, with an explicit stack of open containers instead of recursion. When a container
 * closes, its node's a becomes the index just past its last descendant, which JsonView::next uses
 * to skip the whole container. On any fault the parser only returns false, and JsonDocument::parse
 * then asks nlohmann-json, through ReasonSax, for the refusal text.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_document.hpp>
#include <nuvex/base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>

namespace nuvex::backend {

using Node = JsonDocument::Node;

// One pass over the text into the document's tape; false on the first fault (the reason is
// then asked of nlohmann-json, so the texts stay that reader's).
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonDocument& document)
      : at_(text.data()), end_(text.data() + text.size()), doc_(document) {}

  bool parse() {
    // The constructor's single null node is dropped, so the first value read becomes node 0, the
    // root.
    doc_.nodes_.clear();
    doc_.nodes_.reserve(16);
    // Room for the largest possible byte list and string content, so neither is copied while
    // it grows (pages that are never written cost nothing).
    const auto size = static_cast<std::size_t>(end_ - at_);
    // The shortest byte element is one digit plus a comma, so n characters hold at most about n/2
    // bytes; e.g. "[1,2,3]" has 7 characters and 3 bytes, within 7/2 + 1 = 4.
    doc_.bytes_.reserve(size / 2 + 1);
    // Escapes never decode to more bytes than they are written with, and a number's token is
    // copied as written, so the text's size bounds strings_.
    doc_.strings_.reserve(size);
    // The byte order mark is skipped only when all three of its bytes are there.
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;  // byte order mark
    if (!value()) return false;
    // Each pass does one step of the innermost open container: closing it, taking a comma, or
    // reading one more element.
    while (!open_.empty()) {
      skip_space();
      Open& top = open_.back();
      const char close = top.object ? '}' : ']';
      const char c = peek();
      // After an element, only a comma or the matching close is accepted.
      if (top.state == State::after) {
        if (c == ',') {
          ++at_;
          top.state = State::value;
          continue;
        }
        if (c != close) return false;
        ++at_;
        end_container();
        continue;
      }
      // An immediate close is accepted only in the first state; after a comma the state is value,
      // so "[1,]" fails.
      if (top.state == State::first && c == close) {
        ++at_;
        end_container();
        continue;
      }
      top.state = State::after;
      // The count grows before the element is read, so a container that has just been opened
      // inside it still counts as one element.
      ++top.count;
      if (top.object) {
        // The key is read by string(), so each key is a string node directly before its value's
        // node.
        if (c != '"' || !string()) return false;
        skip_space();
        if (peek() != ':') return false;
        ++at_;
      }
      if (!value()) return false;  // `top` may be gone: value() can open a container
    }
    // After the outermost value closes, only whitespace may remain.
    skip_space();
    return at_ == end_;
  }

 private:
  // first means nothing has been read yet, value means a comma was just taken, and after means an
  // element was just read.
  enum class State : std::uint8_t { first, value, after };
  // node is the container's index in nodes_; count is the number of its members or elements read
  // so far.
  struct Open {
    std::size_t node;
    bool object;
    State state;
    std::uint64_t count;
  };

  // The end of the text reads as '\0', so no case in the callers matches there; a NUL byte in the
  // text looks the same.
  char peek() const noexcept { return at_ < end_ ? *at_ : '\0'; }
  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // Only the four JSON whitespace bytes are skipped.
  void skip_space() noexcept {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  std::size_t add(Node node) {
    doc_.nodes_.push_back(node);
    return doc_.nodes_.size() - 1;
  }

  // For {"k":true}, node 0 is the object, 1 the key and 2 the value; on close, node 0 gets a = 3
  // and b = 1.
  void end_container() {
    const Open top = open_.back();
    open_.pop_back();
    Node& node = doc_.nodes_[top.node];
    node.a = doc_.nodes_.size();
    node.b = top.count;
  }

  // '{' only pushes a frame and returns; its members are read by the loop in parse(). Any other
  // unexpected byte falls to number(), which refuses it.
  bool value() {
    skip_space();
    switch (peek()) {
      case '{':
        ++at_;
        open_.push_back(Open{add(Node{JsonKind::object}), true, State::first, 0});
        return true;
      case '[': ++at_; return array();
      case '"': return string();
      // A boolean's value is kept in a as 1 or 0.
      case 't': return literal("true", JsonKind::boolean, 1);
      case 'f': return literal("false", JsonKind::boolean, 0);
      case 'n': return literal("null", JsonKind::null, 0);
      default: return number();
    }
  }

  bool literal(std::string_view word, JsonKind kind, std::uint64_t value) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    Node node{kind};
    node.a = value;
    add(node);
    return true;
  }

  // An array, read as byte values for as long as every element is an integer 0 to 255; at the
  // first other element it becomes a list of values and the general loop goes on from there.
  bool array() {
    // The array node is added before any bytes, and first_byte marks where its bytes start in
    // bytes_.
    const std::size_t node = add(Node{JsonKind::array});
    const std::size_t first_byte = doc_.bytes_.size();
    skip_space();
    if (peek() == ']') {
      ++at_;
      return end_byte_list(node, first_byte);
    }
    for (;;) {
      const char* element = at_;
      int byte = small_integer();
      if (byte < 0) return to_value_list(node, first_byte, element);
      doc_.bytes_.push_back(static_cast<std::uint8_t>(byte));
      skip_space();
      const char c = peek();
      if (c == ']') {
        ++at_;
        return end_byte_list(node, first_byte);
      }
      // A byte followed by something other than ',' or ']' is taken back, and the element is read
      // again as a general value so that the general loop reports the fault.
      if (c != ',') {
        doc_.bytes_.pop_back();
        return to_value_list(node, first_byte, element);
      }
      ++at_;
      skip_space();
    }
  }

  // The integer 0 to 255 written here (moving past it), or -1 (not moving) for anything else.
  int small_integer() noexcept {
    // "0" stops after one digit, so "01" ends with a digit still ahead and gives -1. "256" and
    // "1000" give -1 by value or length, and "-1" gives -1 because '-' is no digit.
    const char* p = at_;
    auto digit = [&](const char* q) { return q < end_ && is_digit(*q); };
    if (!digit(p)) return -1;
    int value = *p++ - '0';
    if (value != 0) {
      for (int more = 0; more < 2 && digit(p); ++more) value = value * 10 + (*p++ - '0');
    }
    if (value > 255 || digit(p)) return -1;
    // A fraction or exponent makes the element a floating number, which is read again as a value.
    if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return -1;
    at_ = p;
    return value;
  }

  // A byte list node has a = offset and b = count in bytes_, and it has no child nodes.
  bool end_byte_list(std::size_t node, std::size_t first_byte) {
    Node& n = doc_.nodes_[node];
    n.byte_list = true;
    n.a = first_byte;
    n.b = doc_.bytes_.size() - first_byte;
    return true;
  }

  // The bytes read so far become number nodes, and `element` is read again as a value.
  bool to_value_list(std::size_t node, std::size_t first_byte, const char* element) {
    // For [1,2,"x"], bytes 1 and 2 become two unsigned_int nodes after the array node. The frame
    // then resumes in the value state with count 2, and the loop reads "x" as the third element.
    // With no bytes read, the state is first instead.
    const std::size_t count = doc_.bytes_.size() - first_byte;
    for (std::size_t i = first_byte; i < doc_.bytes_.size(); ++i) {
      Node number{JsonKind::unsigned_int};
      number.a = doc_.bytes_[i];
      add(number);
    }
    doc_.bytes_.resize(first_byte);
    at_ = element;
    open_.push_back(Open{node, false, count == 0 ? State::first : State::value, count});
    return true;
  }

  // Follows the JSON number grammar: an optional '-', then either a single 0 or digits, then an
  // optional fraction and exponent. A bare "-" or "1." fails.
  bool number() {
    const char* start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (!is_digit(peek())) return false;
    if (peek() == '0') {
      ++at_;
    } else {
      while (is_digit(peek())) ++at_;
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++at_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++at_;
    }
    const std::string_view token(start, static_cast<std::size_t>(at_ - start));
    // An integer too large for its kind is read again as floating point.
    if (integer && integer_node(token, negative)) return true;
    return floating_node(token);
  }

  // An integer literal that fits its kind; false when it must be read as floating point.
  bool integer_node(std::string_view token, bool negative) {
    std::uint64_t value = 0;
    for (const char c : token.substr(negative ? 1 : 0)) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // value * 10 + digit stays within range exactly when value ≤ (max - digit) / 10.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
    Node node{negative ? JsonKind::signed_int : JsonKind::unsigned_int};
    if (negative) {
      constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
      // Magnitudes up to 2^63 fit an int64. 2^63 itself is stored as the bit pattern of the
      // minimum, because negating it as an int64 would overflow. "-0" stores 0.
      if (value > kMagnitudeOfMin) return false;
      node.a = value == kMagnitudeOfMin
                   ? kMagnitudeOfMin
                   : static_cast<std::uint64_t>(-static_cast<std::int64_t>(value));
    } else {
      node.a = value;
    }
    add(node);
    return true;
  }

  bool floating_node(std::string_view token) {
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars leaves value untouched when out of range, so the token is read again with
    // strtod_l in the C locale, where '.' is always the decimal point. A too-large result is
    // infinite and refused below.
    if (error == std::errc::result_out_of_range) {
      // Too small rounds towards zero and is fine; too large is an error, as in nlohmann-json.
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
      const std::string copy(token);
      value = ::strtod_l(copy.c_str(), nullptr, c_locale);
    } else if (error != std::errc() || end != token.data() + token.size()) {
      return false;
    }
    if (!std::isfinite(value)) return false;
    Node node{JsonKind::floating};
    // a holds the double's bits. b and length locate the token as written, with the length capped
    // to 32 bits, so number_text gives "1.50" back unchanged.
    node.a = std::bit_cast<std::uint64_t>(value);
    node.b = doc_.strings_.size();
    node.length = static_cast<std::uint32_t>(
        std::min<std::size_t>(token.size(), std::numeric_limits<std::uint32_t>::max()));
    doc_.strings_.append(token.substr(0, node.length));
    add(node);
    return true;
  }

  // Bytes a string cannot hold as they are: the quotation mark, the backslash, control
  // characters, and every byte from 0x80 up, which must be checked as UTF-8.
  static constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
  }();

  // Runs of ordinary bytes are copied in one append; only quotes, escapes, controls and bytes from
  // 0x80 up stop a run.
  bool string() {
    ++at_;  // the opening quotation mark
    std::string& out = doc_.strings_;
    const std::size_t offset = out.size();
    for (;;) {
      const char* run = at_;
      while (at_ < end_ && !kSpecial[static_cast<unsigned char>(*at_)]) ++at_;
      out.append(run, static_cast<std::size_t>(at_ - run));
      // The text ended before the closing quotation mark.
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        break;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return false;
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
    Node node{JsonKind::string};
    node.a = offset;
    // b is the decoded length, not the source length.
    node.b = out.size() - offset;
    add(node);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied to `out`.
  bool utf8_sequence(std::string& out) {
    // The bytes are copied only when next_utf8 reports a valid step, and at_ moves past exactly
    // that step.
    const base::Utf8Step step =
        base::next_utf8(std::string_view(at_, static_cast<std::size_t>(end_ - at_)));
    if (!step.valid) return false;
    out.append(at_, step.length);
    at_ += step.length;
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  long hex4() noexcept {
    // at_ moves even when a digit is bad, but then the whole parse fails.
    if (end_ - at_ < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  bool escape(std::string& out) {
    ++at_;  // the backslash
    if (at_ == end_) return false;
    const char c = *at_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    long code = hex4();
    if (code < 0) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, static_cast<char32_t>(code));
    return true;
  }

  const char* at_;
  const char* end_;
  JsonDocument& doc_;
  // The stack of containers still open, innermost last.
  std::vector<Open> open_;
};

namespace {

// Asks nlohmann-json why it refuses `text`, without building anything and without throwing.
class ReasonSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // This reason stays in place if parse_error is never called.
  std::string reason = "not a JSON value";

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // A message such as "[json.exception.parse_error.101] parse error at ..." keeps only the part
  // after "] ". Returning false stops the reader.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    reason = error.what();
    // Keep the reader's own words, without its internal exception tag.
    if (const std::size_t tag_end = reason.find("] ");
        reason.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      reason.erase(0, tag_end + 2);
    }
    return false;
  }
};

// Any exception that escapes sax_parse supplies the reason instead, and either way the result is
// cut by cut_echo.
std::string refusal_reason(std::string_view text) {
  ReasonSax sax;
  try {
    nlohmann::json::sax_parse(text, &sax);
  } catch (const std::exception& error) {
    sax.reason = error.what();
  }
  return cut_echo(sax.reason);
}

}  // namespace

// A document that has not been parsed holds one null node, so its root is null.
JsonDocument::JsonDocument() : nodes_{Node{JsonKind::null}} {}

JsonView JsonDocument::root() const noexcept { return JsonView(this, 0); }

Expected<std::shared_ptr<const JsonDocument>, std::string> JsonDocument::parse(
    std::string_view text) {
  auto document = std::make_shared<JsonDocument>();
  JsonParser parser(text, *document);
  // A refused text is read a second time, by nlohmann-json, only to word the reason.
  if (!parser.parse()) return unexpected(refusal_reason(text));
  return std::shared_ptr<const JsonDocument>(std::move(document));
}

// The kind and a are cached in the view, so the most common reads need no look into nodes_.
JsonView::JsonView(const JsonDocument* document, std::size_t index) noexcept
    : document_(document),
      node_(&document->nodes_[index]),
      index_(index),
      kind_(node_->kind),
      value_(node_->a) {}

// A view with no document, standing for one element of a byte list; only its kind and value are
// set.
JsonView JsonView::byte_element(std::uint8_t value) noexcept {
  JsonView view;
  view.kind_ = JsonKind::unsigned_int;
  view.value_ = value;
  return view;
}

// A container's a points past its last descendant. A byte list has no child nodes, so it is
// stepped over like any other leaf.
std::size_t JsonView::next(std::size_t index) const noexcept {
  const JsonDocument::Node& node = document_->nodes_[index];
  const bool container =
      (node.kind == JsonKind::array && !node.byte_list) || node.kind == JsonKind::object;
  return container ? node.a : index + 1;
}

// a holds the two's complement bits written by integer_node.
std::int64_t JsonView::signed_value() const noexcept { return static_cast<std::int64_t>(value_); }

double JsonView::float_value() const noexcept { return std::bit_cast<double>(value_); }

std::string JsonView::number_text() const {
  switch (kind_) {
    case JsonKind::unsigned_int: return std::to_string(value_);
    // A signed_int node with value 0 comes only from "-0", so the sign is kept.
    case JsonKind::signed_int: return value_ == 0 ? "-0" : std::to_string(signed_value());
    // The number as it was written in the text.
    case JsonKind::floating: return document_->strings_.substr(node_->b, node_->length);
    default: return {};
  }
}

std::string_view JsonView::string() const noexcept {
  if (kind_ != JsonKind::string) return {};
  return std::string_view(document_->strings_).substr(node_->a, node_->b);
}

// b is the member or element count, for a byte list too.
std::size_t JsonView::size() const noexcept {
  if (kind_ != JsonKind::array && kind_ != JsonKind::object) return 0;
  return static_cast<std::size_t>(node_->b);
}

// a and b are the offset and count in bytes_.
std::span<const std::uint8_t> JsonView::bytes() const noexcept {
  if (!holds_bytes()) return {};
  return std::span<const std::uint8_t>(document_->bytes_).subspan(node_->a, node_->b);
}

std::optional<JsonView> JsonView::find(std::string_view key) const {
  std::optional<JsonView> found;
  for_each_member([&](std::string_view name, JsonView value) {
    // found is overwritten at each match, so with duplicate keys the last member visited wins.
    if (name == key) found = value;
    return true;
  });
  return found;
}

}  // namespace nuvex::backend
