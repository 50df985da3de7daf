#pragma once
// Starting desktop helpers from argv, without a shell and without waiting for them.

#include <string>
#include <vector>

#include <nuvex/base/expected.hpp>

namespace nuvex::update::detail {

/// The most helpers that run at once. A helper hands the address or folder to the desktop and
/// normally ends within a second (the D-Bus call is bounded by its own 10 s time-out), so a few
/// clicks in a row always get through, while a desktop that never answers cannot pile up one
/// process and one waiting thread per click.
inline constexpr int max_running_helpers = 4;

/// Starts argv[0] (searched on PATH) with stdin and stdout on /dev/null, so that a helper never
/// writes into our own output. When it cannot be started, or exits with a failure, `fallback`
/// (if not empty) is started in its place. A detached thread reaps them. Refused without
/// starting anything while max_running_helpers run. The error is the operating system's text,
/// or the refusal's.
Expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& fallback = {});

/// How many helpers (with their fallbacks) are running now.
int running_helpers();

}  // namespace nuvex::update::detail
