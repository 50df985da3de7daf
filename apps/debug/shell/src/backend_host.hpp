#pragma once
// The window as the backend's host: page calls go to the dispatcher, backend events to the page.

#include <nuvex/backend/backend.hpp>
#include <nuvex/shell/shell.hpp>

#include <chrono>

namespace nuvex::shell {

/// Shell options that hand every page call to `backend` (unknown names answer
/// "Command {} not found") and, when the loop starts, run its setup hook with the page's event
/// bus. `backend` must outlive run().
ShellOptions backend_shell_options(backend::Backend& backend, bool automation);

/// Ends the backend's session once the window is gone: closes every channel that is still open
/// and gives the forwarders up to `drain` to finish. Blocks the calling (main) thread.
void close_backend(backend::Backend& backend, std::chrono::milliseconds drain);

}  // namespace nuvex::shell
