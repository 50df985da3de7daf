/*
 * Turns a comma-separated directive list into a Filter and answers which levels pass for a target.
 * parse trims each piece and hands it to parse_directive, which splits off the target, an optional
 * bracketed span filter and an "=level" suffix; one bad piece rejects the whole list. from_env
 * falls back to the built-in directives for a null, non-UTF-8 or unparsable value. level_for and
 * max_level then scan the parsed directives, skipping those with span filters.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <nuvex/log/filter.hpp>

#include <nuvex/base/utf8.hpp>

namespace nuvex::log {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A level word in any case, or a digit 0 (off) to 5 (trace).
std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kWords{{
      {"off", Level::off},
      {"error", Level::error},
      {"warn", Level::warn},
      {"info", Level::info},
      {"debug", Level::debug},
      {"trace", Level::trace},
  }};
  for (const auto& [name, level] : kWords) {
    if (equals_ignoring_case(word, name)) return level;
  }
  // The digit is cast straight to the enum, so "3" gives Level::info because the enum values run 0
  // to 5.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') {
    return static_cast<Level>(word[0] - '0');
  }
  return std::nullopt;
}

// Characters that never appear in a target or a span name.
bool is_reserved(char c) {
  return is_space(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ',';
}

bool is_name(std::string_view s) { return !s.empty() && std::ranges::none_of(s, is_reserved); }

// The inside of "[...]": a span name, "{fields}" or both; it must say something.
bool is_span_filter(std::string_view inside) {
  const std::size_t brace = inside.find('{');
  if (brace == std::string_view::npos) {
    return is_name(inside);
  }
  const std::string_view name = inside.substr(0, brace);
  if (!name.empty() && !is_name(name)) return false;
  const std::string_view rest = inside.substr(brace + 1);
  // rest must hold at least one field character plus the closing brace: "span{}" leaves rest "}"
  // and fails.
  if (rest.size() < 2 || rest.back() != '}') return false;
  const std::string_view fields = rest.substr(0, rest.size() - 1);
  return std::ranges::none_of(fields,
                              [](char c) { return c == '{' || c == '}' || c == '[' || c == ']'; });
}

// One piece: "level", "target", "target=level", with an optional "[span{fields}]" after the target.
std::optional<Directive> parse_directive(std::string_view piece) {
  Directive directive;
  // Stops at whichever comes first: "a[s]=debug" stops at '[', "a=debug" at '='.
  std::size_t at = piece.find_first_of("[=");
  const std::string_view target = trim(piece.substr(0, at));
  if (at != std::string_view::npos && piece[at] == '[') {
    const std::size_t close = piece.find(']', at);
    if (close == std::string_view::npos || !is_span_filter(piece.substr(at + 1, close - at - 1))) {
      return std::nullopt;
    }
    directive.has_span_filter = true;
    at = close + 1;
    const std::string_view after = trim(piece.substr(at));
    if (!after.empty() && after.front() != '=') return std::nullopt;
    // After the span only "=level" or nothing may follow, so "a[s]x" fails; at moves onto that '='
    // for the level parse below.
    at = after.empty() ? std::string_view::npos : piece.find('=', at);
  }
  const bool has_level = at != std::string_view::npos;

  // A piece such as "debug" or "3" sets the level for every target; "nuvex" is no level word, so
  // it falls through as a target with the default trace level.
  if (!has_level && !directive.has_span_filter) {
    // A bare word: a level for every target, or a target with every level.
    if (auto level = parse_level(target)) {
      directive.level = *level;
      return directive;
    }
  }
  // Only a span-filter directive may have an empty target ("[s]=info"); "=info" fails here because
  // is_name rejects the empty string.
  if (!target.empty() || !directive.has_span_filter) {
    if (!is_name(target)) return std::nullopt;
    directive.target = std::string(target);
  }
  if (has_level) {
    auto level = parse_level(trim(piece.substr(at + 1)));
    if (!level) return std::nullopt;
    directive.level = *level;
  }
  return directive;
}

// Parsed once on first use and copied out on every call.
Filter default_filter() {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the built-in directives always parse
  static const Filter kDefault = *Filter::parse(kDefaultDirectives);
  return kDefault;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const std::size_t comma = directives.find(',');
    // With no comma substr takes the rest, so the last piece is still handled; "a,,b" yields two
    // directives.
    const std::string_view piece = trim(directives.substr(0, comma));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      filter.directives_.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::from_env(const char* raw) {
  if (raw == nullptr) return default_filter();
  const std::string_view value(raw);
  if (!base::is_valid_utf8(value)) return default_filter();
  auto filter = parse(value);
  // Empty text parses to a filter with no directives, so nothing passes rather than falling back
  // to the default.
  return filter ? std::move(*filter) : default_filter();
}

Filter Filter::from_environment() { return from_env(std::getenv(kFilterEnvVar)); }

Level Filter::level_for(std::string_view target) const {
  // With no match the level stays off. Matching is a plain byte prefix: for
  // "nuvex=info,nuvex::net=debug", "nuvex::net::tcp" gets debug and "nuvex::ui" info.
  Level level = Level::off;
  std::size_t best = 0;
  bool matched = false;
  for (const Directive& d : directives_) {
    // Span and field filters only match events inside such spans, and none are opened.
    if (d.has_span_filter || !target.starts_with(d.target)) continue;
    // The longest target decides; among equal ones the later directive wins.
    if (!matched || d.target.size() >= best) {
      matched = true;
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

Level Filter::max_level() const {
  Level highest = Level::off;
  for (const Directive& d : directives_) {
    // Span-filter directives are skipped as in level_for, so they never raise the result.
    if (!d.has_span_filter && d.level > highest) highest = d.level;
  }
  return highest;
}

}  // namespace nuvex::log
