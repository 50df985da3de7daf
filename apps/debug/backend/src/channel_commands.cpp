/*
 * Runs the channel commands against the shared channel manager. run_channel_command takes a strong
 * reference to the manager for the duration of the call, picks the handler for the command and
 * turns an unhandled command into "Command … not found". Each handler reads its arguments in a
 * fixed order and answers the first argument error without touching the manager. It then awaits
 * one manager operation and maps the ManagerResult to a null answer or the error's text. Opening
 * and closing also keep the context's record of open channels up to date.
 */
#include "handlers.hpp"

#include <nuvex/backend/json_writer.hpp>

namespace nuvex::backend::detail {
namespace {

using debug_core::ManagerResult;

constexpr std::string_view kShuttingDown = "the backend is shutting down";

// Success carries no value, so the answer is JSON null. A failure becomes an error answer holding
// the manager error's text.
Answer from_result(const ManagerResult& result) {
  return result ? answer_null() : answer_error(result.error().to_string());
}

// Arguments are read as channelId, kind and then uri, so a request with several bad ones reports
// channelId's error first.
asio::awaitable<Answer> open_channel(CommandContext& context, debug_core::ChannelManager& manager,
                                     const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  auto kind = args.channel_kind("kind");
  if (!kind) co_return answer_error(kind.error());
  auto uri = args.text("uri");
  if (!uri) co_return answer_error(uri.error());
  const ManagerResult result = co_await manager.open(*id, *kind, std::move(*uri));
  // Only a successful open is registered with the context; a failed open leaves it unaware of the
  // id.
  if (result) context.channel_opened(*id);
  co_return from_result(result);
}

asio::awaitable<Answer> close_channel(CommandContext& context, debug_core::ChannelManager& manager,
                                      const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  const ManagerResult result = co_await manager.close(*id);
  // Unregistered whatever the outcome (a failed drain still removes the channel).
  context.channel_closed(*id);
  co_return from_result(result);
}

// When target is absent or null, the manager receives an empty optional.
asio::awaitable<Answer> send_bytes(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  auto bytes = args.bytes("bytes");
  if (!bytes) co_return answer_error(bytes.error());
  auto target = args.optional_text("target");
  if (!target) co_return answer_error(target.error());
  co_return from_result(co_await manager.send(*id, std::move(*bytes), std::move(*target)));
}

asio::awaitable<Answer> disconnect_client(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  auto client = args.u64("clientId");
  if (!client) co_return answer_error(client.error());
  co_return from_result(co_await manager.disconnect(*id, *client));
}

// A loop send is a sequence with one payload, repeated every intervalMs. This handler and
// start_sequence_send share the same manager call.
asio::awaitable<Answer> start_loop_send(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  auto bytes = args.bytes("bytes");
  if (!bytes) co_return answer_error(bytes.error());
  auto interval = args.u64("intervalMs");
  if (!interval) co_return answer_error(interval.error());
  auto target = args.optional_text("target");
  if (!target) co_return answer_error(target.error());
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.push_back(std::move(*bytes));
  co_return from_result(co_await manager.start_sequence(*id, std::move(payloads), *interval, std::move(*target)));
}

// payloads must be a list of byte lists. The first element that is not a byte list fails the whole
// request before the manager is called.
asio::awaitable<Answer> start_sequence_send(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  auto payloads = args.byte_lists("payloads");
  if (!payloads) co_return answer_error(payloads.error());
  auto interval = args.u64("intervalMs");
  if (!interval) co_return answer_error(interval.error());
  auto target = args.optional_text("target");
  if (!target) co_return answer_error(target.error());
  co_return from_result(
      co_await manager.start_sequence(*id, std::move(*payloads), *interval, std::move(*target)));
}

// The answer is always null; nothing from stop_sequence is inspected.
asio::awaitable<Answer> stop_loop_send(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  co_await manager.stop_sequence(*id);
  co_return answer_null();
}

// chunkSize goes through size(), so its error names kSizeName instead of kU64Name. Neither
// chunkSize nor intervalMs is range-checked here.
asio::awaitable<Answer> send_file(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  auto path = args.text("path");
  if (!path) co_return answer_error(path.error());
  auto chunk = args.size("chunkSize");
  if (!chunk) co_return answer_error(chunk.error());
  auto interval = args.u64("intervalMs");
  if (!interval) co_return answer_error(interval.error());
  auto target = args.optional_text("target");
  if (!target) co_return answer_error(target.error());
  co_return from_result(co_await manager.start_file_send(*id, std::move(*path), *chunk, *interval,
                                                         std::move(*target)));
}

// Like stop_loop_send, this always answers null once channelId reads.
asio::awaitable<Answer> cancel_file(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  co_await manager.cancel_file_send(*id);
  co_return answer_null();
}

// The address is answered as a JSON string. When the manager returns none, the answer is null.
asio::awaitable<Answer> channel_local_addr(debug_core::ChannelManager& manager, const ArgReader& args) {
  auto id = args.u64("channelId");
  if (!id) co_return answer_error(id.error());
  const std::optional<std::string> addr = co_await manager.local_addr(*id);
  co_return addr ? answer_json(json_string(*addr)) : answer_null();
}

}  // namespace

asio::awaitable<Answer> run_channel_command(CommandContext& context, Command command,
                                            const ArgReader& args) {
  // Held for the whole call, so a shutdown cannot pull the manager away mid-operation.
  const std::shared_ptr<debug_core::ChannelManager> manager = context.manager();
  // After shutdown the context hands out no manager, and every channel command answers this text
  // before any argument is read.
  if (!manager) co_return answer_error(std::string(kShuttingDown));
  switch (command) {
    case Command::OpenChannel: co_return co_await open_channel(context, *manager, args);
    case Command::CloseChannel: co_return co_await close_channel(context, *manager, args);
    case Command::SendBytes: co_return co_await send_bytes(*manager, args);
    case Command::DisconnectClient: co_return co_await disconnect_client(*manager, args);
    case Command::StartLoopSend: co_return co_await start_loop_send(*manager, args);
    case Command::StopLoopSend: co_return co_await stop_loop_send(*manager, args);
    case Command::StartSequenceSend: co_return co_await start_sequence_send(*manager, args);
    case Command::SendFile: co_return co_await send_file(*manager, args);
    case Command::CancelFile: co_return co_await cancel_file(*manager, args);
    case Command::ChannelLocalAddr: co_return co_await channel_local_addr(*manager, args);
    // Commands that are not channel commands reach here and get the not-found text under their own
    // name.
    default: break;
  }
  co_return answer_error(command_not_found(command_name(command)));
}

}  // namespace nuvex::backend::detail
