#pragma once
// The one way the transports ask whether the awaiting operation has been cancelled.

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>

namespace nuvex::transport::detail {

/// True once the awaiting operation was cancelled through its cancellation slot. Call it as
/// `cancelled(co_await asio::this_coro::cancellation_state)`, which never throws, before every
/// inner co_await: after a cancellation, co_await of another awaitable throws (asio's default)
/// where the transports promise a Cancelled result.
inline bool cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace nuvex::transport::detail
