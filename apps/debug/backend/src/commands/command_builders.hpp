#pragma once
// Building the command table: each entry names its arguments once, and the builders read them
// in that order, answer the first reading error, and only then call the handler with the
// values. A handler is the command's work and nothing else.

#include "command_context.hpp"

#include <nuvex/backend/args.hpp>
#include <nuvex/backend/commands.hpp>

#include <asio.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace nuvex::backend::detail {

/// Answer helpers: null, a value's JSON text, an error text.
Answer answer_null();
Answer answer_json(std::string json_text);
Answer answer_error(std::string text);

/// One argument of a command: its key and the reader of its kind.
template <class T>
struct Arg {
  using Read = Expected<T, std::string> (ArgReader::*)(std::string_view) const;
  Read read;
  std::string_view key;
};

inline Arg<std::uint64_t> u64_arg(std::string_view key) { return {&ArgReader::u64, key}; }
inline Arg<std::optional<std::uint64_t>> optional_u64_arg(std::string_view key) {
  return {&ArgReader::optional_u64, key};
}
inline Arg<std::uint64_t> size_arg(std::string_view key) { return {&ArgReader::size, key}; }
inline Arg<std::string> text_arg(std::string_view key) { return {&ArgReader::text, key}; }
inline Arg<std::optional<std::string>> optional_text_arg(std::string_view key) {
  return {&ArgReader::optional_text, key};
}
inline Arg<std::vector<std::uint8_t>> bytes_arg(std::string_view key) {
  return {&ArgReader::bytes, key};
}
inline Arg<std::span<const std::uint8_t>> byte_view_arg(std::string_view key) {
  return {&ArgReader::byte_view, key};
}
inline Arg<std::vector<std::vector<std::uint8_t>>> byte_lists_arg(std::string_view key) {
  return {&ArgReader::byte_lists, key};
}
inline Arg<core::ChannelKind> channel_kind_arg(std::string_view key) {
  return {&ArgReader::channel_kind, key};
}
inline Arg<std::vector<PcapRecord>> pcap_records_arg(std::string_view key) {
  return {&ArgReader::pcap_records, key};
}

/// Reads every argument in order; the first failure is the whole answer text.
template <class... T>
Expected<std::tuple<T...>, std::string> read_args(const ArgReader& reader, const Arg<T>&... args) {
  std::optional<std::string> error;
  std::tuple<std::optional<T>...> values;
  auto read_one = [&](auto& slot, const auto& arg) {
    if (error) return;
    auto value = (reader.*arg.read)(arg.key);
    if (value) {
      slot.emplace(std::move(*value));
    } else {
      error = std::move(value).error();
    }
  };
  std::apply([&](auto&... slots) { (read_one(slots, args), ...); }, values);
  if (error) return unexpected(std::move(*error));
  return std::apply([](auto&... slots) { return std::tuple<T...>(std::move(*slots)...); }, values);
}

/// An inline command: `handler(context, values...)` returns the answer.
template <class Handler, class... T>
Command inline_command(std::string_view name, Handler handler, Arg<T>... args) {
  Command command;
  command.name = name;
  command.run_inline = [handler, args...](CommandContext& context,
                                          const ArgReader& reader) -> Answer {
    auto values = read_args(reader, args...);
    if (!values) return answer_error(std::move(values).error());
    return std::apply([&](auto&... value) { return handler(context, std::move(value)...); },
                      *values);
  };
  return command;
}

template <class Handler, class... T>
asio::awaitable<Answer> run_task_handler(Handler handler, CommandContext& context,
                                         const ArgReader& reader, Arg<T>... args) {
  auto values = read_args(reader, args...);
  if (!values) co_return answer_error(std::move(values).error());
  co_return co_await std::apply(
      [&](auto&... value) { return handler(context, std::move(value)...); }, *values);
}

/// A command run as a runtime task: `co_await handler(context, values...)` is the answer.
template <class Handler, class... T>
Command task_command(std::string_view name, Handler handler, Arg<T>... args) {
  Command command;
  command.name = name;
  command.run_task = [handler, args...](CommandContext& context, const ArgReader& reader) {
    return run_task_handler(handler, context, reader, args...);
  };
  return command;
}

/// The answer of a channel command once the backend has shut down.
inline constexpr std::string_view kShuttingDown = "the backend is shutting down";

template <class Handler, class... T>
asio::awaitable<Answer> run_channel_handler(Handler handler, CommandContext& context,
                                            const ArgReader& reader, Arg<T>... args) {
  // Held for the whole call, so a shutdown cannot pull the manager away mid-operation.
  const std::shared_ptr<debug_core::ChannelManager> manager = context.manager();
  if (!manager) co_return answer_error(std::string(kShuttingDown));
  auto values = read_args(reader, args...);
  if (!values) co_return answer_error(std::move(values).error());
  co_return co_await std::apply(
      [&](auto&... value) { return handler(context, *manager, std::move(value)...); }, *values);
}

/// A channel command, a runtime task: `co_await handler(context, manager, values...)`.
template <class Handler, class... T>
Command channel_command(std::string_view name, Handler handler, Arg<T>... args) {
  Command command;
  command.name = name;
  command.run_task = [handler, args...](CommandContext& context, const ArgReader& reader) {
    return run_channel_handler(handler, context, reader, args...);
  };
  return command;
}

}  // namespace nuvex::backend::detail
