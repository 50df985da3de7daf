/*
 * Declares the handlers that the command table binds to. After the context, and for channel
 * handlers the manager, each handler's parameters must match in order and type the values its
 * table entry's Arg readers produce, or the builder's call will not compile. Channel handlers get
 * the manager by reference; run_channel_handler holds a shared handle to it for the whole call.
 */
#pragma once
// The command handlers behind the command table, grouped by what they serve. Each gets its
// arguments already read, in the command's order.

#include "command_context.hpp"

#include <nuvex/backend/host.hpp>
#include <nuvex/backend/pcap_export.hpp>
#include <nuvex/core/channel_kind.hpp>
#include <nuvex/debug_core/channel_manager.hpp>

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvex::backend::detail {

using Bytes = std::vector<std::uint8_t>;
using OptionalText = std::optional<std::string>;
using debug_core::ChannelManager;

// The ten channel commands; runtime tasks.
asio::awaitable<Answer> open_channel(CommandContext& context, ChannelManager& manager,
                                     std::uint64_t id, core::ChannelKind kind, std::string uri);
// Removes the id from the context's open set even when the close fails.
asio::awaitable<Answer> close_channel(CommandContext& context, ChannelManager& manager,
                                      std::uint64_t id);
// target is optional text and is passed to the manager unchanged, absent or not.
asio::awaitable<Answer> send_bytes(CommandContext&, ChannelManager& manager, std::uint64_t id,
                                   Bytes bytes, OptionalText target);
asio::awaitable<Answer> disconnect_client(CommandContext&, ChannelManager& manager,
                                          std::uint64_t id, std::uint64_t client);
// The single payload is resent every interval_ms until stop_loop_send is called for the same id.
asio::awaitable<Answer> start_loop_send(CommandContext&, ChannelManager& manager, std::uint64_t id,
                                        Bytes bytes, std::uint64_t interval_ms,
                                        OptionalText target);
// Always answers null, since stopping reports no result.
asio::awaitable<Answer> stop_loop_send(CommandContext&, ChannelManager& manager, std::uint64_t id);
asio::awaitable<Answer> start_sequence_send(CommandContext&, ChannelManager& manager,
                                            std::uint64_t id, std::vector<Bytes> payloads,
                                            std::uint64_t interval_ms, OptionalText target);
// chunk_size is read with size_arg, unlike the plain u64 arguments.
asio::awaitable<Answer> send_file(CommandContext&, ChannelManager& manager, std::uint64_t id,
                                  std::string path, std::uint64_t chunk_size,
                                  std::uint64_t interval_ms, OptionalText target);
// Always answers null, since cancelling reports no result.
asio::awaitable<Answer> cancel_file(CommandContext&, ChannelManager& manager, std::uint64_t id);
asio::awaitable<Answer> channel_local_addr(CommandContext&, ChannelManager& manager,
                                           std::uint64_t id);

// The text file commands; runtime tasks.
asio::awaitable<Answer> write_text_file_command(CommandContext& context, std::string path,
                                                std::string content);
// On success the file's content is answered as a JSON string.
asio::awaitable<Answer> read_text_file_command(CommandContext& context, std::string path);

// The update commands that are runtime tasks.
asio::awaitable<Answer> update_check(CommandContext& context, OptionalText base,
                                     std::string product, std::string channel, std::string current);
// size is the only optional number among the command arguments, read with optional_u64_arg.
asio::awaitable<Answer> update_download(CommandContext& context, std::string url,
                                        std::string sha256, std::string filename,
                                        std::optional<std::uint64_t> size);
// Reads its single argument from the key newPath.
asio::awaitable<Answer> update_apply(CommandContext&, std::string new_path);

// The six inline commands.
Answer compute_checksum(CommandContext&, std::span<const std::uint8_t> bytes,
                        const std::string& kind);
// Its table entry names no arguments, so only the context is passed.
Answer list_serial_ports(CommandContext&);
// The records are read by pcap_records_arg before the handler runs; a reading error answers
// without calling it.
Answer export_pcap_command(CommandContext&, const std::string& path,
                           const std::vector<PcapRecord>& records);
// Inline: it runs on the dispatching thread and answers before dispatch_command returns.
Answer update_reveal(CommandContext&, const std::string& path);
Answer update_open(CommandContext&, const std::string& url);
// Takes no arguments, as its table entry lists none.
Answer update_platform(CommandContext&);

}  // namespace nuvex::backend::detail
