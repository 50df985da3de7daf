#include <nuvex/headless/request.hpp>

#include <nuvex/backend/args.hpp>

#include <nlohmann/json.hpp>

#include <cctype>

namespace nuvex::headless {
namespace {

// Positions in a line already known to be one valid JSON value.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // The text of the value starting here; the scanner moves past it.
  std::string_view value() {
    skip_space();
    const std::size_t start = at_;
    const char first = text_[at_];
    if (first == '"') {
      skip_string();
    } else if (first == '{' || first == '[') {
      int depth = 0;
      do {
        const char c = text_[at_];
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++at_;
      } while (depth > 0);
    } else {
      while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' &&
             !std::isspace(static_cast<unsigned char>(text_[at_]))) {
        ++at_;
      }
    }
    return text_.substr(start, at_ - start);
  }

 private:
  void skip_string() {
    ++at_;  // opening quote
    while (text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string parse_reason(std::string_view line) {
  try {
    const nlohmann::json ignored = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    std::string text = error.what();
    // Keep the reader's own words, without its internal exception tag.
    if (const std::size_t tag_end = text.find("] "); text.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      text.erase(0, tag_end + 2);
    }
    return backend::cut_echo(text);
  }
  return "not a JSON value";
}

bool is_number(std::string_view token) {
  return !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'));
}

}  // namespace

Expected<Request, RequestError> parse_request(std::string_view line) {
  if (!nlohmann::json::accept(line)) return unexpected(RequestError{std::nullopt, parse_reason(line)});
  Scanner scan(line);
  if (!scan.take('{')) {
    return unexpected(RequestError{std::nullopt, "a request must be a JSON object"});
  }
  std::optional<std::string_view> id;
  std::optional<std::string_view> cmd;
  std::optional<std::string_view> args;
  if (scan.peek() != '}') {
    do {
      const std::string key = nlohmann::json::parse(scan.value()).get<std::string>();
      scan.take(':');
      const std::string_view value = scan.value();
      if (key == "id") id = value;
      if (key == "cmd") cmd = value;
      if (key == "args") args = value;
    } while (scan.take(','));
  }
  if (!id || !is_number(*id)) {
    return unexpected(RequestError{std::nullopt, "a request needs a number as its id"});
  }
  RequestError error{std::string(*id), {}};
  if (!cmd || cmd->front() != '"') {
    error.reason = "a request needs a string as its cmd";
    return unexpected(std::move(error));
  }
  return Request{std::string(*id), nlohmann::json::parse(*cmd).get<std::string>(),
                 args ? std::string(*args) : std::string("{}")};
}

}  // namespace nuvex::headless
