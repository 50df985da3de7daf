/*
 * Text file commands: each hands its path to the text file helpers on the blocking executor, then
 * answers null after a write, the read content as a JSON string, or the helper's error text.
 */
#include "command_builders.hpp"
#include "handlers.hpp"

#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/text_files.hpp>

namespace nuvex::backend::detail {

asio::awaitable<Answer> write_text_file_command(CommandContext& context, std::string path,
                                                std::string content) {
  auto written = co_await write_text_file(context.blocking, std::move(path), std::move(content));
  co_return written ? answer_null() : answer_error(std::move(written).error());
}

asio::awaitable<Answer> read_text_file_command(CommandContext& context, std::string path) {
  auto text = co_await read_text_file(context.blocking, std::move(path));
  co_return text ? answer_json(json_string(*text)) : answer_error(std::move(text).error());
}

}  // namespace nuvex::backend::detail
