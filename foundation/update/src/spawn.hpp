#pragma once
// Starting desktop helpers from argv, without a shell and without waiting for them.

#include <functional>
#include <string>
#include <vector>

#include <nuvex/base/expected.hpp>

namespace nuvex::update::detail {

/// Starts argv[0] (searched on PATH) with stdin and stdout on /dev/null, so that a helper never
/// writes into our own output. A detached thread reaps it and then calls `on_exit` with its
/// wait status (if given). The error is the operating system's text.
Expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                           std::function<void(int status)> on_exit = {});

}  // namespace nuvex::update::detail
