#pragma once
// The command handlers behind the dispatcher, grouped by what they serve.

#include "command_context.hpp"

#include <nuvex/backend/args.hpp>
#include <nuvex/backend/commands.hpp>
#include <nuvex/backend/host.hpp>

#include <asio.hpp>

#include <string>
#include <string_view>

namespace nuvex::backend::detail {

/// Answer helpers: null, a value's JSON text, an error text.
Answer answer_null();
Answer answer_json(std::string json_text);
Answer answer_error(std::string text);

/// The ten channel commands (open_channel ... channel_local_addr); runtime tasks.
asio::awaitable<Answer> run_channel_command(CommandContext& context, Command command,
                                            const ArgReader& args);

/// write_text_file and read_text_file; runtime tasks.
asio::awaitable<Answer> run_file_command(CommandContext& context, Command command,
                                         const ArgReader& args);

/// update_check, update_download and update_apply; runtime tasks.
asio::awaitable<Answer> run_update_task(CommandContext& context, Command command,
                                        const ArgReader& args);

/// The six inline commands, on the calling thread. `args_json` is the arguments' text (the
/// pcap export reads it in one streaming pass).
Answer run_inline_command(CommandContext& context, Command command,
                          const std::string& args_json);

}  // namespace nuvex::backend::detail
