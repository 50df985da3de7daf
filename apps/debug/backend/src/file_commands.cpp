/*
 * Runs the text file commands: each reads a path argument, a write also takes content, and any
 * other command reads the file. The work goes through context.blocking, and the answer is null for
 * a write, the text as a JSON string for a read, or the error.
 */
#include "handlers.hpp"

#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/text_files.hpp>

namespace nuvex::backend::detail {

asio::awaitable<Answer> run_file_command(CommandContext& context, Command command,
                                         const ArgReader& args) {
  auto path = args.text("path");
  if (!path) co_return answer_error(path.error());
  if (command == Command::WriteTextFile) {
    auto content = args.text("content");
    if (!content) co_return answer_error(content.error());
    auto written = co_await write_text_file(context.blocking, std::move(*path), std::move(*content));
    co_return written ? answer_null() : answer_error(std::move(written).error());
  }
  auto text = co_await read_text_file(context.blocking, std::move(*path));
  co_return text ? answer_json(json_string(*text)) : answer_error(std::move(text).error());
}

}  // namespace nuvex::backend::detail
