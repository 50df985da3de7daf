#pragma once
// The wait of a receive task: cancellation, the batch's flush timer and readability of the
// transport, with no priority among them. Only readiness is awaited, so nothing is read (and
// nothing lost) by the branches that lose.

#include <cstddef>
#include <cstdint>

#include <asio.hpp>

#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/wait_ready.hpp>

#include "rx_batch.hpp"

namespace nuvex::debug_core {

/// Which branch of a receive wait became ready.
enum class RxWake : std::uint8_t { cancelled = 0, flush = 1, readable = 2 };

/// Waits until the token is cancelled, the batch's deadline (if any) has passed, or `source`
/// has something to read (data, end of stream or an error).
template <class Waitable>
asio::awaitable<RxWake> wait_rx(runtime::BranchPicker& picker,
                                const runtime::CancellationToken& token, asio::steady_timer& timer,
                                const PendingRxBatch& batch, Waitable& source) {
  const std::size_t ready = co_await runtime::wait_ready(
      picker, runtime::CancelledBranch(token), runtime::DeadlineBranch(timer, batch.deadline),
      runtime::ReadableBranch<Waitable>(source));
  co_return static_cast<RxWake>(ready);
}

}  // namespace nuvex::debug_core
