#pragma once
// Running blocking work (file I/O, name lookups, drains) on the blocking pool.

#include <nuvex/base/expected.hpp>

#include <asio.hpp>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace nuvex::runtime {

/// The blocking function threw instead of returning.
struct BlockingError {
  /// The exception's what() text, or "unknown exception".
  std::string message;
  /// Display text: "blocking task failed: {message}".
  std::string to_string() const { return "blocking task failed: " + message; }
};

namespace detail {

/// Calls fn, turning an escaped exception into a BlockingError.
template <class Fn, class R = std::invoke_result_t<Fn&>>
Expected<R, BlockingError> invoke_catching(Fn& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return Expected<R, BlockingError>(fn());
    }
  } catch (const std::exception& error) {
    return unexpected(BlockingError{error.what()});
  } catch (...) {
    return unexpected(BlockingError{"unknown exception"});
  }
}

}  // namespace detail

/// Runs `fn` on `blocking_executor` and resumes the awaiting coroutine on its own executor with
/// the result; an exception escaping fn becomes BlockingError. The function is not interrupted
/// by cancellation: an aborted task is torn down once fn has returned.
/// `fn` is taken by value: the awaitable may start after the caller's statement has ended
/// (co_spawn, a parallel group), and a reference would then dangle.
template <class Fn>
asio::awaitable<Expected<std::invoke_result_t<Fn&>, BlockingError>> run_blocking(
    asio::any_io_executor blocking_executor, Fn fn) {
  using Result = Expected<std::invoke_result_t<Fn&>, BlockingError>;
  auto initiation = [blocking_executor](auto handler, Fn function) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(blocking_executor, [handler = std::move(handler), home = std::move(home),
                                   function = std::move(function)]() mutable {
      Result result = detail::invoke_catching(function);
      asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
}

}  // namespace nuvex::runtime
