#pragma once
// The page's commands: one table of name, where each runs, and its handler.

#include <nuvex/backend/host.hpp>

#include <asio.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace nuvex::backend {

namespace detail {
struct CommandContext;
}  // namespace detail

class ArgReader;

/// One command of the page. Its arguments are read, in the command's order, before the handler
/// body runs; the first that cannot be read is the answer.
struct Command {
  /// Runs to its end on the calling thread.
  using InlineHandler = std::function<Answer(detail::CommandContext&, const ArgReader&)>;
  /// Runs as a task on the runtime.
  using TaskHandler =
      std::function<asio::awaitable<Answer>(detail::CommandContext&, const ArgReader&)>;

  std::string_view name;     ///< e.g. "open_channel"
  InlineHandler run_inline;  ///< set for the commands answered on the host's main thread
  TaskHandler run_task;      ///< set for every other command

  /// True for the six commands answered on the host's main thread.
  bool runs_inline() const noexcept { return static_cast<bool>(run_inline); }
};

/// The command a name stands for, or null: an exact, case-sensitive match of the whole name.
const Command* find_command(std::string_view name) noexcept;

}  // namespace nuvex::backend
