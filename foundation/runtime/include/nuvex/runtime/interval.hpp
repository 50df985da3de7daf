#pragma once
// Periodic interval timer whose late ticks are delayed, never made up.
//
// Each tick has a due time; the first is the moment the interval is made. When a tick is taken,
// the next is due one period after the taken tick's due time, unless the tick was taken more
// than 5 ms after it was due: then the next is due one period after the moment it was taken.
// So a slow consumer never gets a burst of catch-up ticks. The clock is injectable for tests.

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <system_error>

namespace nuvex::runtime {

/// The pure schedule of an interval: due times under the "delay late ticks" rule.
class IntervalSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  /// A tick taken later than this after its due time restarts the spacing.
  static constexpr Duration late_limit = std::chrono::milliseconds(5);

  /// The first tick is due at `first_due`.
  IntervalSchedule(Duration period, TimePoint first_due) : period_(period), due_(first_due) {}

  /// When the next tick is due.
  TimePoint due() const noexcept { return due_; }
  /// The spacing between ticks.
  Duration period() const noexcept { return period_; }
  /// Records that the due tick was taken at `taken`, and schedules the next.
  void taken_at(TimePoint taken) noexcept {
    due_ = (taken - due_ > late_limit) ? taken + period_ : due_ + period_;
  }

 private:
  Duration period_;
  TimePoint due_;
};

/// An interval timer on an executor. Models a branch of wait_ready(): is_ready() says whether a
/// tick is due, async_wait() completes when one may be due, take() consumes it.
class Interval {
 public:
  using TimePoint = IntervalSchedule::TimePoint;
  using Duration = IntervalSchedule::Duration;
  /// Source of the current time; the steady clock unless a test injects another.
  using Clock = std::function<TimePoint()>;

  /// The steady clock's now().
  static TimePoint steady_now() { return std::chrono::steady_clock::now(); }

  /// An interval whose first tick is due at once (per `clock`).
  Interval(const asio::any_io_executor& executor, Duration period, Clock clock = &steady_now)
      : clock_(std::move(clock)), schedule_(period, clock_()), timer_(executor) {}

  /// When the next tick is due.
  TimePoint due() const noexcept { return schedule_.due(); }
  /// True when the next tick is due now.
  bool is_ready() const { return clock_() >= schedule_.due(); }
  /// Takes the due tick now and schedules the next; returns the moment it was taken.
  TimePoint take() {
    const TimePoint now = clock_();
    schedule_.taken_at(now);
    return now;
  }

  /// Asio operation with signature void(std::error_code): completes when the tick may be due
  /// (check is_ready(), then take()); supports per-operation cancellation.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    const Duration left = schedule_.due() - clock_();
    timer_.expires_after(left > Duration::zero() ? left : Duration::zero());
    return timer_.async_wait(std::forward<CompletionToken>(token));
  }

  /// Waits for the next tick and takes it; returns the moment it was taken.
  /// Throws std::system_error(operation_aborted) if the task is cancelled.
  asio::awaitable<TimePoint> tick() {
    while (!is_ready()) co_await async_wait(asio::use_awaitable);
    co_return take();
  }

  /// Part of the branch interface of wait_ready(); nothing to record.
  void note(std::error_code) noexcept {}

 private:
  Clock clock_;
  IntervalSchedule schedule_;
  asio::steady_timer timer_;
};

}  // namespace nuvex::runtime
