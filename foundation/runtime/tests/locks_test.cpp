/*
 * Tests the async lock primitives through one shared view. Each WaitCase wraps a primitive's try
 * and waiting acquire, so the same queue tests run against a mutex, a writer lock, readers behind
 * a held writer, and a one-permit semaphore. Guards are stored type-erased in a shared_ptr<void>,
 * so resetting it releases whatever was taken. Other tests cover lost races, writer preference,
 * permits shared by copies and exclusion across worker threads.
 */
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/runtime/async_rwlock.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/semaphore.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nuvex::runtime {
namespace {

using namespace std::chrono_literals;

using Held = std::shared_ptr<void>;

template <class Guard>
Held hold(Guard guard) {
  // The guard moves into the shared object, and its destructor runs when the last Held is reset.
  return std::make_shared<Guard>(std::move(guard));
}

/// Null when the try variant failed.
template <class Guard>
Held hold(std::optional<Guard> guard) {
  // A failed try gives an empty optional and so a null Held, which the tests check with
  // ASSERT_TRUE.
  return guard ? hold(std::move(*guard)) : nullptr;
}

/// One primitive seen as "something a task waits for": take it at once, or wait for it.
struct WaitCase {
  std::string name;
  std::function<Held()> take_now;
  // Each call starts a fresh waiting acquire; the guard it yields is held until the caller drops
  // the Held.
  std::function<asio::awaitable<Held>()> wait_for;
};

std::vector<WaitCase> wait_cases() {
  // The primitives live in shared_ptrs captured by both lambdas of a case, so every copy of a
  // WaitCase reaches the same primitive.
  auto mutex = std::make_shared<AsyncMutex>();
  auto rwlock = std::make_shared<AsyncRwLock>();
  auto held_by_writer = std::make_shared<AsyncRwLock>();
  auto semaphore = std::make_shared<Semaphore>(1);
  return {
      {"mutex", [=] { return hold(mutex->try_lock()); },
       [=]() -> asio::awaitable<Held> { co_return hold(co_await mutex->lock()); }},
      {"rwlock writers", [=] { return hold(rwlock->try_lock()); },
       [=]() -> asio::awaitable<Held> { co_return hold(co_await rwlock->lock()); }},
      {"rwlock readers behind a writer", [=] { return hold(held_by_writer->try_lock()); },
       [=]() -> asio::awaitable<Held> { co_return hold(co_await held_by_writer->lock_shared()); }},
      {"semaphore", [=] { return hold(semaphore->try_acquire()); },
       [=]() -> asio::awaitable<Held> { co_return hold(co_await semaphore->acquire()); }},
  };
}

asio::awaitable<void> take_and_record(WaitCase which, std::vector<int>& order, int id) {
  Held held = co_await which.wait_for();
  // held is destroyed when the coroutine ends, which releases the primitive for the next waiter.
  order.push_back(id);
}

TEST(WaitQueues, WaitersAreServedInArrivalOrder) {
  for (const WaitCase& which : wait_cases()) {
    SCOPED_TRACE(which.name);
    asio::io_context context;
    Held first = which.take_now();
    ASSERT_TRUE(first);
    std::vector<int> order;
    for (int id = 0; id < 5; ++id) {
      spawn(context.get_executor(), take_and_record(which, order, id));
      // Running ready handlers after each spawn makes each waiter queue before the next is
      // spawned, fixing the arrival order 0 to 4.
      run_ready(context);  // park each before the next arrives
    }
    EXPECT_TRUE(order.empty());
    // Releasing the first holder starts the hand-off. Each waiter then releases when its coroutine
    // ends, passing the turn on.
    first.reset();
    ASSERT_TRUE(run_until(context, [&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

TEST(WaitQueues, AbortedWaiterLeavesTheQueueAndNeverTakesItsTurn) {
  for (const WaitCase& which : wait_cases()) {
    SCOPED_TRACE(which.name);
    asio::io_context context;
    Held first = which.take_now();
    ASSERT_TRUE(first);
    std::vector<int> order;
    auto aborted = spawn(context.get_executor(), take_and_record(which, order, 1));
    run_ready(context);
    spawn(context.get_executor(), take_and_record(which, order, 2));
    run_ready(context);

    aborted.abort();
    // The abort finishes before the release, so waiter 1 has already left the queue when the turn
    // is handed on.
    ASSERT_TRUE(run_until(context, [&] { return aborted.is_finished(); }));
    first.reset();
    ASSERT_TRUE(run_until(context, [&] { return order.size() == 1; }));
    // Further handlers run so that waiter 2's coroutine ends and releases before take_now is
    // tried.
    run_ready(context);
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_TRUE(which.take_now()) << "released again after the last holder";
  }
}

TEST(WaitQueues, WaiterAbandonedByItsContextsShutdownPassesItsTurnOn) {
  for (const WaitCase& which : wait_cases()) {
    SCOPED_TRACE(which.name);
    Held first = which.take_now();
    ASSERT_TRUE(first);
    std::vector<int> order;
    {
      // Destroying this context at the end of the block drops waiter 1 while it is still queued.
      asio::io_context doomed;
      spawn(doomed.get_executor(), take_and_record(which, order, 1));
      run_ready(doomed);
    }  // gone with its waiter still queued
    asio::io_context context;
    spawn(context.get_executor(), take_and_record(which, order, 2));
    run_ready(context);

    first.reset();
    // Waiter 2 gets the turn that waiter 1 can no longer take.
    ASSERT_TRUE(run_until(context, [&] { return order.size() == 1; }));
    run_ready(context);
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_TRUE(which.take_now()) << "released again after the last holder";
  }
}

TEST(WaitQueues, WaitThatLosesARaceGivesUpItsPlace) {
  asio::io_context context;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  asio::steady_timer timer(context, 1ms);
  std::optional<std::error_code> lock_result;
  asio::experimental::make_parallel_group(
      asio::bind_executor(context, mutex.async_lock(asio::experimental::deferred)),
      timer.async_wait(asio::experimental::deferred))
      .async_wait(
          asio::experimental::wait_for_one(),
          asio::bind_executor(context, [&](std::array<std::size_t, 2>, std::error_code error,
                                           MutexGuard guard, std::error_code) {
            lock_result = error;
            // A withdrawn lock wait hands back an empty guard.
            EXPECT_FALSE(guard.owns_lock());
          }));
  ASSERT_TRUE(run_until(context, [&] { return lock_result.has_value(); }));
  ASSERT_HAS_VALUE(lock_result);
  EXPECT_EQ(*lock_result, asio::error::operation_aborted);
  first.reset();
  EXPECT_TRUE(mutex.try_lock()) << "the withdrawn waiter must not have been handed the lock";
}

TEST(RwLock, ReadersShareWritersExcludeAndTryVariantsNeverJumpTheQueue) {
  asio::io_context context;
  AsyncRwLock rwlock;
  auto reader = rwlock.try_lock_shared();
  ASSERT_TRUE(reader);
  // The extra shared guard is a temporary, released at the end of this statement.
  EXPECT_TRUE(rwlock.try_lock_shared()) << "readers share";
  EXPECT_FALSE(rwlock.try_lock()) << "a reader excludes writers";

  std::vector<std::string> order;
  spawn(context.get_executor(),
        [](AsyncRwLock& rwlock, std::vector<std::string>& order) -> asio::awaitable<void> {
          auto guard = co_await rwlock.lock();
          order.emplace_back("writer");
        }(rwlock, order));
  run_ready(context);
  // The queued writer makes new try_lock_shared calls fail, although only a reader holds the lock.
  EXPECT_FALSE(rwlock.try_lock_shared()) << "a waiting writer holds back new readers";

  reader.reset();
  ASSERT_TRUE(run_until(context, [&] { return order.size() == 1; }));
  EXPECT_TRUE(rwlock.try_lock_shared()) << "all released after the writer";
}

TEST(RwLock, ReadersQueuedBehindAnAbortedWriterAreLetIn) {
  asio::io_context context;
  AsyncRwLock rwlock;
  auto reader = rwlock.try_lock_shared();
  bool writer_ran = false;
  auto writer =
      spawn(context.get_executor(), [](AsyncRwLock& rwlock, bool& ran) -> asio::awaitable<void> {
        auto guard = co_await rwlock.lock();
        ran = true;
      }(rwlock, writer_ran));
  run_ready(context);
  bool second_reader = false;
  spawn(context.get_executor(), [](AsyncRwLock& rwlock, bool& got) -> asio::awaitable<void> {
    auto guard = co_await rwlock.lock_shared();
    got = true;
  }(rwlock, second_reader));
  run_ready(context);
  // The second reader queues behind the waiting writer instead of sharing with the held reader.
  EXPECT_FALSE(second_reader);

  // Aborting the writer lets the reader behind it share the lock with the first reader, still
  // held.
  writer.abort();
  EXPECT_TRUE(run_until(context, [&] { return second_reader; }));
  EXPECT_FALSE(writer_ran);
}

TEST(Semaphore, PermitReturnsWhenTheLastCopyIsDropped) {
  asio::io_context context;
  Semaphore semaphore(1);
  std::optional<Permit> read_side = semaphore.try_acquire();
  ASSERT_HAS_VALUE(read_side);
  // Copying a Permit takes no second permit: available stays at 0.
  Permit write_side = *read_side;
  EXPECT_EQ(semaphore.available(), 0u);

  bool waiter_got_it = false;
  spawn(context.get_executor(), [](Semaphore& semaphore, bool& got) -> asio::awaitable<void> {
    Permit permit = co_await semaphore.acquire();
    got = permit.valid();
  }(semaphore, waiter_got_it));
  run_ready(context);

  read_side.reset();
  run_ready(context);
  EXPECT_FALSE(waiter_got_it) << "one copy is still held";
  // release drops this copy's share as reset did for the other, and the permit returns only now.
  write_side.release();
  ASSERT_TRUE(run_until(context, [&] { return waiter_got_it; }));
  run_ready(context);
  EXPECT_EQ(semaphore.available(), 1u) << "the waiter's permit came back when its task ended";
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime runtime(4, 1);
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: the mutex must order every access
  std::atomic<int> finished{0};
  constexpr int tasks = 8;
  constexpr int rounds = 500;
  for (int t = 0; t < tasks; ++t) {
    spawn(
        runtime.executor(),
        [](AsyncMutex& mutex, long& counter, std::atomic<int>& finished) -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            auto guard = co_await mutex.lock();
            const long seen = counter;
            // Yielding while holding the guard lets other tasks run between reading and writing
            // counter, so without exclusion some updates would be lost.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
          }
          finished.fetch_add(1);
        }(mutex, counter, finished));
  }
  ASSERT_TRUE(test_support::wait_until([&] { return finished.load() == tasks; }));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // 8 tasks × 500 rounds = 4000 increments.
  EXPECT_EQ(counter, long{tasks} * rounds);
}

}  // namespace
}  // namespace nuvex::runtime
