#pragma once
// The answer of an update check.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <nuvex/update/manifest.hpp>

namespace nuvex::update {

/// The running version is current (or the release's version cannot be read).
struct Latest {
  friend bool operator==(const Latest&, const Latest&) = default;
};
/// The release site says that no release exists.
struct NoRelease {
  friend bool operator==(const NoRelease&, const NoRelease&) = default;
};
/// A newer release exists.
struct Available {
  Manifest manifest;
  friend bool operator==(const Available&, const Available&) = default;
};
/// The check failed; the reason is shown by the page.
struct Invalid {
  std::string reason;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

/// The outcome of one update check.
using UpdateOutcome = std::variant<Latest, NoRelease, Available, Invalid>;

/// JSON answer of update_check: {"state":"latest"}, {"state":"no_release"},
/// {"state":"available","manifest":{...}} or {"state":"invalid","reason":"..."}.
void to_json(nlohmann::ordered_json& out, const UpdateOutcome& outcome);

/// Structured debug form for the log, e.g. Invalid { reason: "HTTP 404" }.
std::string debug_form(const UpdateOutcome& outcome);

}  // namespace nuvex::update
