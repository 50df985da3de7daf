#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_document.hpp>
#include <nuvex/base/utf8.hpp>
#include "json_refusal.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nuvex::backend {

using Node = JsonDocument::Node;
using Wait = JsonFault::Wait;
using Found = JsonFault::Found;
using BadToken = JsonFault::BadToken;

// One pass over the text into the document's tape; false on the first fault, which is kept as
// nlohmann-json's reader would see it at the same byte (see json_refusal.hpp).
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonDocument& document)
      : begin_(text.data()),
        at_(text.data()),
        end_(text.data() + text.size()),
        latest_token_(text.data()),
        doc_(document) {}

  const JsonFault& fault() const noexcept { return fault_; }

  bool parse() {
    doc_.nodes_.clear();
    doc_.nodes_.reserve(16);
    // Room for the largest possible byte list and string content, so neither is copied while
    // it grows (pages that are never written cost nothing).
    const auto size = static_cast<std::size_t>(end_ - at_);
    doc_.bytes_.reserve(size / 2 + 1);
    doc_.strings_.reserve(size);
    if (!byte_order_mark()) return false;
    if (!value()) return false;
    while (!open_.empty()) {
      skip_space();
      Open& top = open_.back();
      const char close = top.object ? '}' : ']';
      const char c = peek();
      if (top.state == State::after) {
        if (c == ',') {
          ++at_;
          top.state = State::value;
          continue;
        }
        if (c != close) return unexpected(top.object ? Wait::object : Wait::array);
        ++at_;
        end_container();
        continue;
      }
      if (top.state == State::first && c == close) {
        ++at_;
        end_container();
        continue;
      }
      top.state = State::after;
      ++top.count;
      if (top.object) {
        if (c != '"') return unexpected(Wait::object_key);
        fault_.wait = Wait::object_key;
        if (!string()) return false;
        skip_space();
        if (peek() != ':') return unexpected(Wait::object_separator);
        ++at_;
      }
      if (!value()) return false;  // `top` may be gone: value() can open a container
    }
    skip_space();
    if (at_ == end_) return true;
    if (*at_ == '\0') return found(Found::nul_after_value, 0);
    return unexpected(Wait::end_of_input);
  }

 private:
  enum class State : std::uint8_t { first, value, after };
  struct Open {
    std::size_t node;
    bool object;
    State state;
    std::uint64_t count;
  };

  char peek() const noexcept { return at_ < end_ ? *at_ : '\0'; }
  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
  // A number starts with a minus sign or a digit.
  static bool starts_number(char c) noexcept { return c == '-' || is_digit(c); }
  std::size_t offset(const char* p) const noexcept { return static_cast<std::size_t>(p - begin_); }

  void skip_space() noexcept {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // The fault: no token, decided by the byte at `last` (end_: the end of the text).
  bool bad_token(BadToken kind, const char* last) noexcept {
    fault_.found = Found::bad_token;
    fault_.bad_token = kind;
    fault_.read = offset(last) + 1;
    fault_.echo_from = offset(latest_token_);
    return false;
  }

  // The fault: a whole token where none of its kind may stand, read up to `read` bytes.
  bool found(Found what, std::size_t read) noexcept {
    fault_.found = what;
    fault_.read = read;
    return false;
  }

  // Reads the token at `at_`, which does not fit what `wait` waits for, into the fault.
  bool unexpected(Wait wait) {
    fault_.wait = wait;
    const std::size_t here = offset(at_);
    switch (peek()) {
      case '\0': return found(Found::end_of_input, here + 1);
      case '[': return found(Found::begin_array, here + 1);
      case '{': return found(Found::begin_object, here + 1);
      case ']': return found(Found::end_array, here + 1);
      case '}': return found(Found::end_object, here + 1);
      case ':': return found(Found::name_separator, here + 1);
      case ',': return found(Found::value_separator, here + 1);
      case 't':
        return literal("true", JsonKind::boolean, 1) && found(Found::true_literal, offset(at_));
      case 'f':
        return literal("false", JsonKind::boolean, 0) && found(Found::false_literal, offset(at_));
      case 'n':
        return literal("null", JsonKind::null, 0) && found(Found::null_literal, offset(at_));
      case '"': return string() && found(Found::string, offset(at_));
      default: {
        if (!starts_number(peek())) return bad_token(BadToken::literal, at_);
        bool integer = true;
        if (!scan_number(integer)) return false;
        // The byte after a number is read to end it, then put back.
        fault_.newline_put_back = peek() == '\n';
        return found(Found::number, offset(at_));
      }
    }
  }

  // A byte order mark is skipped; a start that is only part of one is refused.
  bool byte_order_mark() noexcept {
    static constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (at_ == end_ || *at_ != kMark[0]) return true;
    for (std::size_t i = 1; i < kMark.size(); ++i) {
      if (at_ + i == end_ || at_[i] != kMark[i])
        return bad_token(BadToken::byte_order_mark, at_ + i);
    }
    at_ += kMark.size();
    return true;
  }

  std::size_t add(Node node) {
    doc_.nodes_.push_back(node);
    return doc_.nodes_.size() - 1;
  }

  void end_container() {
    const Open top = open_.back();
    open_.pop_back();
    Node& node = doc_.nodes_[top.node];
    node.a = doc_.nodes_.size();
    node.b = top.count;
  }

  bool value() {
    skip_space();
    fault_.wait = Wait::value;
    switch (peek()) {
      case '{':
        ++at_;
        open_.push_back(Open{add(Node{JsonKind::object}), true, State::first, 0});
        return true;
      case '[': ++at_; return array();
      case '"': return string();
      case 't': return literal("true", JsonKind::boolean, 1);
      case 'f': return literal("false", JsonKind::boolean, 0);
      case 'n': return literal("null", JsonKind::null, 0);
      default: return starts_number(peek()) ? number() : unexpected(Wait::value);
    }
  }

  bool literal(std::string_view word, JsonKind kind, std::uint64_t value) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_ + i == end_ || at_[i] != word[i]) return bad_token(BadToken::literal, at_ + i);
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
    const std::size_t node = add(Node{JsonKind::array});
    const std::size_t first_byte = doc_.bytes_.size();
    skip_space();
    if (peek() == ']') {
      ++at_;
      return end_byte_list(node, first_byte);
    }
    // A fault right here refuses the text as it stands: the bytes are not made values first
    // (for a long list that would cost more than the whole read).
    for (;;) {
      const char* element = at_;
      int byte = small_integer();
      if (byte < 0) {
        if (!starts_value(peek())) return unexpected(Wait::value);
        return to_value_list(node, first_byte, element);
      }
      latest_token_ = element;
      doc_.bytes_.push_back(static_cast<std::uint8_t>(byte));
      skip_space();
      const char c = peek();
      if (c == ']') {
        ++at_;
        return end_byte_list(node, first_byte);
      }
      if (c != ',') return unexpected(Wait::array);
      ++at_;
      skip_space();
    }
  }

  static bool starts_value(char c) noexcept {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
           is_digit(c);
  }

  // The integer 0 to 255 written here (moving past it), or -1 (not moving) for anything else.
  int small_integer() noexcept {
    const char* p = at_;
    auto digit = [&](const char* q) { return q < end_ && is_digit(*q); };
    if (!digit(p)) return -1;
    int value = *p++ - '0';
    if (value != 0) {
      for (int more = 0; more < 2 && digit(p); ++more) value = value * 10 + (*p++ - '0');
    }
    if (value > 255 || digit(p)) return -1;
    if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return -1;
    at_ = p;
    return value;
  }

  bool end_byte_list(std::size_t node, std::size_t first_byte) {
    Node& n = doc_.nodes_[node];
    n.byte_list = true;
    n.a = first_byte;
    n.b = doc_.bytes_.size() - first_byte;
    return true;
  }

  // The bytes read so far become number nodes, and `element` is read again as a value.
  bool to_value_list(std::size_t node, std::size_t first_byte, const char* element) {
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

  // A number's text as the grammar has it, moving past it; `integer` when it has neither a
  // fraction nor an exponent. Starts at a minus sign or a digit.
  bool scan_number(bool& integer) {
    latest_token_ = at_;
    if (peek() == '-') {
      ++at_;
      if (!is_digit(peek())) return bad_token(BadToken::digit_after_minus, at_);
    }
    if (peek() == '0') {
      ++at_;
    } else {
      while (is_digit(peek())) ++at_;
    }
    integer = true;
    if (peek() == '.') {
      integer = false;
      ++at_;
      if (!is_digit(peek())) return bad_token(BadToken::digit_after_point, at_);
      while (is_digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++at_;
      if (peek() == '+' || peek() == '-') {
        ++at_;
        if (!is_digit(peek())) return bad_token(BadToken::digit_after_exponent_sign, at_);
      } else if (!is_digit(peek())) {
        return bad_token(BadToken::exponent, at_);
      }
      while (is_digit(peek())) ++at_;
    }
    return true;
  }

  bool number() {
    const char* start = at_;
    bool integer = true;
    if (!scan_number(integer)) return false;
    const std::string_view token(start, static_cast<std::size_t>(at_ - start));
    if (integer && integer_node(token, *start == '-')) return true;
    if (floating_node(token)) return true;
    fault_.echo_from = offset(start);
    return found(Found::overflow, offset(at_));
  }

  // An integer literal that fits its kind; false when it must be read as floating point.
  bool integer_node(std::string_view token, bool negative) {
    std::uint64_t value = 0;
    for (const char c : token.substr(negative ? 1 : 0)) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
    Node node{negative ? JsonKind::signed_int : JsonKind::unsigned_int};
    if (negative) {
      constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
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

  // False for a number too large for a double.
  bool floating_node(std::string_view token) {
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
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

  bool string() {
    latest_token_ = at_;
    ++at_;  // the opening quotation mark
    std::string& out = doc_.strings_;
    const std::size_t offset = out.size();
    for (;;) {
      const char* run = at_;
      while (at_ < end_ && !kSpecial[static_cast<unsigned char>(*at_)]) ++at_;
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) return bad_token(BadToken::missing_quote, at_);
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        break;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return bad_token(BadToken::control_character, at_);
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
    Node node{JsonKind::string};
    node.a = offset;
    node.b = out.size() - offset;
    add(node);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied to `out`.
  bool utf8_sequence(std::string& out) {
    const base::Utf8Step step =
        base::next_utf8(std::string_view(at_, static_cast<std::size_t>(end_ - at_)));
    if (!step.valid) {
      // A byte that starts no character decides at once; otherwise the first byte that does
      // not continue the character (or the end of the text) does.
      const auto lead = static_cast<unsigned char>(*at_);
      return bad_token(BadToken::utf8, lead < 0xC2 || lead > 0xF4 ? at_ : at_ + step.length);
    }
    out.append(at_, step.length);
    at_ += step.length;
    return true;
  }

  // Four hex digits after "\u", moving past them; -1 (the fault kept) when they are not there.
  long hex4() noexcept {
    long value = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      int digit = -1;
      if (at_ < end_) {
        const char c = *at_;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      }
      if (digit < 0) {
        bad_token(BadToken::hex_digits, at_);
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  bool escape(std::string& out) {
    ++at_;  // the backslash
    if (at_ == end_) return bad_token(BadToken::escape, at_);
    switch (*at_) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': break;
      default: return bad_token(BadToken::escape, at_);
    }
    if (*at_++ != 'u') return true;
    long code = hex4();
    if (code < 0) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return bad_token(BadToken::low_surrogate, at_ - 1);
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (const char next : {'\\', 'u'}) {
        if (at_ == end_ || *at_ != next) return bad_token(BadToken::high_surrogate, at_);
        ++at_;
      }
      const long low = hex4();
      if (low < 0) return false;
      if (low < 0xDC00 || low > 0xDFFF) return bad_token(BadToken::high_surrogate, at_ - 1);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, static_cast<char32_t>(code));
    return true;
  }

  const char* const begin_;
  const char* at_;
  const char* const end_;
  // Where the latest string or number began (else the text): nlohmann-json's reader echoes the
  // bytes from there up to a fault.
  const char* latest_token_;
  JsonDocument& doc_;
  std::vector<Open> open_;
  JsonFault fault_;
};

JsonDocument::JsonDocument() : nodes_{Node{JsonKind::null}} {}

JsonView JsonDocument::root() const noexcept { return {this, 0}; }

Expected<std::shared_ptr<const JsonDocument>, std::string> JsonDocument::parse(
    std::string_view text) {
  auto document = std::make_shared<JsonDocument>();
  JsonParser parser(text, *document);
  if (!parser.parse()) return unexpected(json_refusal(text, parser.fault()));
  return std::shared_ptr<const JsonDocument>(std::move(document));
}

JsonView::JsonView(const JsonDocument* document, std::size_t index) noexcept
    : document_(document),
      node_(&document->nodes_[index]),
      index_(index),
      kind_(node_->kind),
      value_(node_->a) {}

JsonView JsonView::byte_element(std::uint8_t value) noexcept {
  JsonView view;
  view.kind_ = JsonKind::unsigned_int;
  view.value_ = value;
  return view;
}

std::size_t JsonView::next(std::size_t index) const noexcept {
  const JsonDocument::Node& node = document_->nodes_[index];
  const bool container =
      (node.kind == JsonKind::array && !node.byte_list) || node.kind == JsonKind::object;
  return container ? node.a : index + 1;
}

std::int64_t JsonView::signed_value() const noexcept { return static_cast<std::int64_t>(value_); }

double JsonView::float_value() const noexcept { return std::bit_cast<double>(value_); }

std::string JsonView::number_text() const {
  switch (kind_) {
    case JsonKind::unsigned_int: return std::to_string(value_);
    case JsonKind::signed_int: return value_ == 0 ? "-0" : std::to_string(signed_value());
    case JsonKind::floating: return document_->strings_.substr(node_->b, node_->length);
    default: return {};
  }
}

std::string_view JsonView::string() const noexcept {
  if (kind_ != JsonKind::string) return {};
  return std::string_view(document_->strings_).substr(node_->a, node_->b);
}

std::size_t JsonView::size() const noexcept {
  if (kind_ != JsonKind::array && kind_ != JsonKind::object) return 0;
  return static_cast<std::size_t>(node_->b);
}

std::span<const std::uint8_t> JsonView::bytes() const noexcept {
  if (!holds_bytes()) return {};
  return std::span<const std::uint8_t>(document_->bytes_).subspan(node_->a, node_->b);
}

std::optional<JsonView> JsonView::find(std::string_view key) const {
  std::optional<JsonView> found;
  for_each_member([&](std::string_view name, JsonView value) {
    if (name == key) found = value;
    return true;
  });
  return found;
}

}  // namespace nuvex::backend
