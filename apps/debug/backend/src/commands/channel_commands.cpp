/*
 * Implements the ten channel handlers. Each passes its already-read arguments to the
 * ChannelManager and turns the ManagerResult into an answer: null on success, otherwise the
 * error's text. open and close also maintain the context's set of open channels, which shutdown
 * closes.
 */
#include "command_builders.hpp"
#include "handlers.hpp"

#include <nuvex/backend/json_writer.hpp>

namespace nuvex::backend::detail {
namespace {

using debug_core::ManagerResult;

// A successful result carries no value, so success always answers null.
Answer from_result(const ManagerResult& result) {
  return result ? answer_null() : answer_error(result.error().to_string());
}

}  // namespace

asio::awaitable<Answer> open_channel(CommandContext& context, ChannelManager& manager,
                                     std::uint64_t id, core::ChannelKind kind, std::string uri) {
  const ManagerResult result = co_await manager.open(id, kind, std::move(uri));
  // Only a successful open is registered, so shutdown never tries to close a channel that failed
  // to open.
  if (result) context.channel_opened(id);
  co_return from_result(result);
}

asio::awaitable<Answer> close_channel(CommandContext& context, ChannelManager& manager,
                                      std::uint64_t id) {
  const ManagerResult result = co_await manager.close(id);
  // Unregistered whatever the outcome (a failed drain still removes the channel).
  context.channel_closed(id);
  co_return from_result(result);
}

asio::awaitable<Answer> send_bytes(CommandContext&, ChannelManager& manager, std::uint64_t id,
                                   Bytes bytes, OptionalText target) {
  co_return from_result(co_await manager.send(id, std::move(bytes), std::move(target)));
}

asio::awaitable<Answer> disconnect_client(CommandContext&, ChannelManager& manager,
                                          std::uint64_t id, std::uint64_t client) {
  co_return from_result(co_await manager.disconnect(id, client));
}

asio::awaitable<Answer> start_loop_send(CommandContext&, ChannelManager& manager, std::uint64_t id,
                                        Bytes bytes, std::uint64_t interval_ms,
                                        OptionalText target) {
  // A single payload becomes a one-element sequence, so a loop send is a sequence send that
  // repeats the same bytes at interval_ms.
  std::vector<Bytes> payloads;
  payloads.push_back(std::move(bytes));
  co_return from_result(
      co_await manager.start_sequence(id, std::move(payloads), interval_ms, std::move(target)));
}

asio::awaitable<Answer> stop_loop_send(CommandContext&, ChannelManager& manager, std::uint64_t id) {
  // stop_sequence yields no result, so the answer is null whatever the manager found.
  co_await manager.stop_sequence(id);
  co_return answer_null();
}

asio::awaitable<Answer> start_sequence_send(CommandContext&, ChannelManager& manager,
                                            std::uint64_t id, std::vector<Bytes> payloads,
                                            std::uint64_t interval_ms, OptionalText target) {
  co_return from_result(
      co_await manager.start_sequence(id, std::move(payloads), interval_ms, std::move(target)));
}

asio::awaitable<Answer> send_file(CommandContext&, ChannelManager& manager, std::uint64_t id,
                                  std::string path, std::uint64_t chunk_size,
                                  std::uint64_t interval_ms, OptionalText target) {
  co_return from_result(co_await manager.start_file_send(id, std::move(path), chunk_size,
                                                         interval_ms, std::move(target)));
}

asio::awaitable<Answer> cancel_file(CommandContext&, ChannelManager& manager, std::uint64_t id) {
  // Like stopping a loop, cancelling gives no result and always answers null.
  co_await manager.cancel_file_send(id);
  co_return answer_null();
}

asio::awaitable<Answer> channel_local_addr(CommandContext&, ChannelManager& manager,
                                           std::uint64_t id) {
  const std::optional<std::string> addr = co_await manager.local_addr(id);
  // An address is answered as a JSON string; no address answers null rather than an error.
  co_return addr ? answer_json(json_string(*addr)) : answer_null();
}

}  // namespace nuvex::backend::detail
