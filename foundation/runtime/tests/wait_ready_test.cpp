/*
 * Tests for wait_ready, which races a CancelledBranch, a DeadlineBranch and a ReadableBranch and
 * reports the index of the branch that ended the wait (0, 1 and 2 in wait_into). Loopback UDP and
 * TCP sockets provide real readiness. The tests cover a BranchPicker start that fixes which ready
 * branch wins, data that stays unread whether or not the readable branch wins, losing waits that
 * leave the context with no pending work, and random starts that reach every branch.
 */
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/runtime/wait_ready.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace nuvex::runtime {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

/// A UDP socket that has one datagram waiting, and its sender.
struct UdpPair {
  // Both sockets bind to loopback port 0, so the operating system picks free ports; send addresses
  // the receiver's actual bound endpoint.
  explicit UdpPair(asio::io_context& context)
      : receiver(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        sender(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  void send(const std::string& text) {
    sender.send_to(asio::buffer(text), receiver.local_endpoint());
  }
  udp::socket receiver;
  udp::socket sender;
};

/// A connected TCP pair over loopback.
struct TcpPair {
  // The acceptor lives only inside the constructor. The synchronous connect completes against the
  // listen backlog, so the following accept returns the peer at once.
  explicit TcpPair(asio::io_context& context) : reader(context), writer(context) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }
  tcp::socket reader;
  tcp::socket writer;
};

// Fixes the branch order for the tests: 0 cancellation, 1 deadline (timer with an optional time
// point), 2 readability of the socket. The winning index goes into ready by reference.
asio::awaitable<void> wait_into(BranchPicker picker, std::optional<std::size_t>& ready,
                                CancellationToken token, asio::steady_timer& timer,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                udp::socket& socket) {
  ready = co_await wait_ready(picker, CancelledBranch(token), DeadlineBranch(timer, deadline),
                              ReadableBranch(socket));
}

/// Lets the bytes arrive first, so that both branches are ready at once, then waits.
template <class Socket>
asio::awaitable<void> settle_then_wait(CancellationToken token, Socket& socket,
                                       std::optional<std::size_t>& ready) {
  asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
  co_await settle.async_wait(asio::use_awaitable);
  // starting_at(0) makes cancellation the first branch checked, so with both ready the expected
  // index is 0.
  auto picker = BranchPicker::starting_at(0);
  ready = co_await wait_ready(picker, CancelledBranch(token), ReadableBranch(socket));
}

TEST(WaitReady, ForcedStartsPickEachReadyBranchInTurn) {
  struct Case {
    std::size_t start;
    bool deadline_passed;
    std::size_t expected;
  };
  // All three branches are ready when the deadline has passed, so the start alone chooses the
  // winner. In the last case the start is 1, but the deadline is an hour away, so the check moves
  // on to branch 2.
  const Case cases[] = {
      {0, true, 0},
      {1, true, 1},
      {2, true, 2},
      {1, false, 2},  // the check goes on cyclically past a branch that is not ready
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    asio::io_context context;
    UdpPair udp_pair(context);
    udp_pair.send("x");
    CancellationToken token;
    // The token is cancelled before the wait, so branch 0 is ready in every case.
    token.cancel();
    asio::steady_timer timer(context);
    auto deadline = c.deadline_passed ? std::chrono::steady_clock::now() - 1ms
                                      : std::chrono::steady_clock::now() + 1h;
    // Wait until the datagram is really there before checking.
    ASSERT_TRUE(test_support::wait_until([&] { return udp_pair.receiver.available() > 0; }));
    std::optional<std::size_t> ready;
    // A new picker and context per case, so no state carries over from one start to the next.
    spawn(context.get_executor(), wait_into(BranchPicker::starting_at(c.start), ready, token, timer,
                                            deadline, udp_pair.receiver));
    ASSERT_TRUE(run_until(context, [&] { return ready.has_value(); }));
    ASSERT_HAS_VALUE(ready);
    EXPECT_EQ(*ready, c.expected);
  }
}

TEST(WaitReady, DataReadyTogetherWithCancellationIsStillThereToRead) {
  // Runs once over a datagram socket and once over a stream socket, since each has its own
  // readiness.
  for (const bool use_tcp : {false, true}) {
    SCOPED_TRACE(use_tcp ? "tcp" : "udp");
    asio::io_context context;
    std::optional<UdpPair> udp_pair;
    std::optional<TcpPair> tcp_pair;
    if (use_tcp) {
      tcp_pair.emplace(context);
      asio::write(tcp_pair->writer, asio::buffer(std::string("hello")));
    } else {
      udp_pair.emplace(context);
      udp_pair->send("hello");
    }
    CancellationToken token;
    token.cancel();
    std::optional<std::size_t> ready;
    if (use_tcp) {
      spawn(context.get_executor(), settle_then_wait(token, tcp_pair->reader, ready));
    } else {
      spawn(context.get_executor(), settle_then_wait(token, udp_pair->receiver, ready));
    }
    ASSERT_TRUE(run_until(context, [&] { return ready.has_value(); }));
    ASSERT_HAS_VALUE(ready);
    // Cancellation won, but the readable branch must not have taken the message; the read below
    // must still find "hello".
    EXPECT_EQ(*ready, 0u) << "cancellation is checked first";

    std::array<char, 16> buffer{};
    std::error_code error;
    // Both are blocking reads that return at once only while the message is still queued.
    const std::size_t n = use_tcp ? tcp_pair->reader.read_some(asio::buffer(buffer), error)
                                  : udp_pair->receiver.receive(asio::buffer(buffer), 0, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(std::string(buffer.data(), n), "hello");
  }
}

TEST(WaitReady, DataAndCancellationArrivingDuringTheWaitLoseNothing) {
  // Both become ready while the branches are already waiting; whichever wins, the datagram
  // must still be in the socket.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    asio::io_context context;
    UdpPair udp_pair(context);
    CancellationToken token;
    asio::steady_timer timer(context);
    std::optional<std::size_t> ready;
    spawn(context.get_executor(),
          wait_into(BranchPicker(), ready, token, timer, std::nullopt, udp_pair.receiver));
    // Starts the wait so that every branch is pending before the datagram and the cancellation
    // arrive.
    run_ready(context);
    ASSERT_FALSE(ready.has_value());

    // Both happen back to back outside the context, so which wakes first can vary. Either 0 or 2
    // is accepted, and 20 rounds repeat the race.
    udp_pair.send("both");
    token.cancel();
    ASSERT_TRUE(run_until(context, [&] { return ready.has_value(); }));
    ASSERT_HAS_VALUE(ready);
    EXPECT_TRUE(*ready == 0u || *ready == 2u) << *ready;

    // Non-blocking, so a lost datagram gives an error that fails the ASSERT instead of hanging the
    // receive.
    udp_pair.receiver.non_blocking(true);
    std::array<char, 16> buffer{};
    std::error_code error;
    const std::size_t n = udp_pair.receiver.receive(asio::buffer(buffer), 0, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(std::string(buffer.data(), n), "both");
  }
}

TEST(WaitReady, WakesOnTheBranchThatBecomesReadyAndLeavesNothingPending) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline_in;
    bool send_datagram;
    bool cancel;
    std::size_t expected;
  };
  // Each case triggers exactly one branch: a 5 ms deadline gives 1, a late datagram gives 2, a
  // late cancellation gives 0.
  const Case cases[] = {
      {"deadline", 5ms, false, false, 1},
      {"datagram", std::nullopt, true, false, 2},
      {"cancellation", std::nullopt, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    UdpPair udp_pair(context);
    CancellationToken token;
    asio::steady_timer timer(context);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The deadline is absolute, taken now plus the offset; cases without one pass nullopt.
    if (c.deadline_in) deadline = std::chrono::steady_clock::now() + *c.deadline_in;
    std::optional<std::size_t> ready;
    spawn(context.get_executor(),
          wait_into(BranchPicker(), ready, token, timer, deadline, udp_pair.receiver));
    run_ready(context);
    // The datagram and the cancellation come only when the test makes them; the deadline may
    // pass on its own while a loaded machine sets up, and then the wait rightly ends at once.
    if (!c.deadline_in) EXPECT_FALSE(ready.has_value());

    // The trigger fires from inside the context 5 ms later, while the wait is already pending.
    asio::steady_timer later(context, 5ms);
    later.async_wait([&](std::error_code) {
      if (c.send_datagram) udp_pair.send("late");
      if (c.cancel) token.cancel();
    });
    context.restart();
    // run_for returns before the bound only when the context runs out of work. stopped() therefore
    // shows that every losing branch's timer or socket wait was ended, not left pending.
    context.run_for(test_support::patience);
    EXPECT_TRUE(context.stopped()) << "a losing branch was left waiting";
    ASSERT_HAS_VALUE(ready);
    EXPECT_EQ(*ready, c.expected);
  }
}

TEST(WaitReady, RandomStartsReachEveryBranch) {
  BranchPicker picker;
  std::array<int, 3> hits{};
  // With a default picker, 600 draws over 3 branches give roughly 200 each; the test only requires
  // each to be hit once. at() throws if start ever returns 3 or more.
  for (int i = 0; i < 600; ++i) ++hits.at(picker.start(3));
  for (int count : hits) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace nuvex::runtime
