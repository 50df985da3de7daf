#pragma once
// The bounded first-in-first-out queue of commands from a pcap writer to its worker thread.
//
// Contract: at most `capacity` commands wait, counting those the sender has staged. `try_push`
// never blocks; `push_until` waits for room up to a deadline; `push_wait` waits for room as long
// as the worker lives. A command that is not queued is dropped. The sending side is used by one
// thread at a time (the writer's lock); the receiving side by the worker alone.
//
// Hand-over in batches, because a lock hand-over or a wake-up per record costs more than
// writing the record:
// - the sender stages packets in a vector of its own and hands over 64 at a time, at once when
//   the worker sleeps, and with every flush, close or wait for room; so a packet may sit in the
//   stage until the next call (nothing promises it is in the file before `flush` or `close`);
// - the worker takes every waiting command at once;
// - before either side sleeps (the worker on an empty queue, a sender on a full one) it looks
//   again for up to 50 µs, yielding the processor in between, since a burst usually goes on
//   within microseconds and a wake-up can cost milliseconds on a busy machine.
// Waiters are woken after the lock is released.

#include <nuvex/capture/record.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <variant>
#include <vector>

namespace nuvex::capture::detail {

/// One record to write: only the time stamp and the bytes reach the file.
struct PcapPacket {
  CaptureTimestamp timestamp;
  CapturePayload payload;
};
/// Write out the buffer, then acknowledge.
struct PcapFlush {
  std::promise<void> ack;
};
/// Write out the buffer, acknowledge and end the worker.
struct PcapClose {
  std::promise<void> ack;
};
/// One entry of the command queue.
using PcapCommand = std::variant<PcapPacket, PcapFlush, PcapClose>;

/// Outcome of putting a command on the queue.
enum class PushResult : std::uint8_t {
  queued,  ///< the worker will see it
  full,    ///< no room (before the deadline, for `push_until`); dropped
  closed,  ///< the worker has ended; dropped
};

/// A bounded command queue with one sending side and one receiving side.
class CommandQueue {
 public:
  /// A queue holding at most `capacity` waiting commands (at least one).
  explicit CommandQueue(std::size_t capacity);

  /// Queues `command` if there is room, without waiting.
  PushResult try_push(PcapCommand&& command);
  /// Queues `command`, waiting for room until `deadline`.
  PushResult push_until(PcapCommand&& command, std::chrono::steady_clock::time_point deadline);
  /// Queues `command`, waiting for room as long as the worker lives.
  PushResult push_wait(PcapCommand&& command);
  /// The sending side is gone: staged commands are handed over, the worker drains what is
  /// queued and then sees the end.
  void close_sender();

  /// Moves every waiting command into `out` (which must be empty), waiting while none waits.
  /// Returns false once the queue is empty and the sending side is gone.
  bool pop_all(std::vector<PcapCommand>& out);
  /// The worker has ended: waiting commands are dropped and later pushes fail.
  void close_receiver();

 private:
  // Waits on `not_full_` (with the lock held) until there is room, the worker ends or
  // `wait` gives up; returns the outcome and queues the command when there is room.
  enum class Wait : std::uint8_t { never, until_deadline, forever };
  PushResult push_with(PcapCommand&& command, Wait wait,
                       std::chrono::steady_clock::time_point deadline);
  // Hands the staged commands over; needs `mutex_`. Returns true when the worker must be woken.
  bool hand_over_locked();

  // Sending side only.
  std::vector<PcapCommand> staged_;
  std::size_t seen_waiting_ = 0;  // waiting commands at the last hand-over (an upper bound)
  std::atomic<bool> receiver_idle_{true};   // the worker sleeps on an empty queue
  std::atomic<bool> receiver_gone_{false};  // mirrors !receiver_open_ without the lock

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<PcapCommand> waiting_;
  std::atomic<std::size_t> waiting_count_{0};  // mirrors waiting_.size() for looks without the lock
  std::size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  bool receiver_sleeping_ = false;
  std::size_t senders_sleeping_ = 0;
};

}  // namespace nuvex::capture::detail
