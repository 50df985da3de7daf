#pragma once
// The directive filter: which events pass, by target prefix and level.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nuvex/log/level.hpp>

namespace nuvex::log {

/// Name of the environment variable that holds the filter directives.
inline constexpr const char* kFilterEnvVar = "NUVEX_LOG";

/// The directive used when the variable is unset, not UTF-8 or holds a bad directive.
inline constexpr std::string_view kDefaultDirectives = "nuvex=info";

/// One parsed directive: `[target][[span{fields}]][=level]`.
struct Directive {
  std::string target;  // empty: every target
  Level level = Level::trace;
  bool has_span_filter = false;  // a span or field filter: matches no event (no spans are opened)

  bool operator==(const Directive&) const = default;
};

/// A list of directives. An event passes when the directive with the longest matching
/// target enables its level; with no matching directive it is dropped.
class Filter {
 public:
  /// A filter with no directives: nothing passes.
  Filter() = default;

  /// Parses a comma-separated directive list; empty pieces are skipped.
  /// Nothing when any piece does not parse.
  static std::optional<Filter> parse(std::string_view directives);

  /// The filter for a raw environment value: null (unset), not UTF-8 or any bad piece give
  /// "nuvex=info"; empty text or only commas give no directives.
  static Filter from_env(const char* raw);

  /// The filter from the NUVEX_LOG environment variable, by the rules of from_env.
  static Filter from_environment();

  /// The most verbose level this filter lets through for the target (off when none).
  Level level_for(std::string_view target) const;

  /// Whether an event at this level and target passes.
  bool enabled(Level level, std::string_view target) const { return level <= level_for(target); }

  /// The most verbose level any directive enables (off for an empty filter).
  Level max_level() const;

  /// The parsed directives in the order given.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace nuvex::log
