/*
 * Tests the capture hooks and CapturePayload with sinks that note every call in a shared Journal,
 * checking what reaches the sinks, in which order, and what is dropped. Hubs get their sinks by
 * running add_sink to completion on a private io_context, and filters come from CaptureSettings
 * built per case. A replaced global operator new counts allocations on the current thread, so one
 * test can show that hooks without a hub or bytes allocate nothing.
 */
#include <nuvex/capture/tap.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Counts allocations made by this thread while counting is on, to prove the hooks' early exit.
// Sanitizer builds count nothing: their runtimes define operator new themselves (clang links
// them statically, so a second definition here would not link).
namespace {
// Per thread, so allocations made by other threads never reach the count.
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

#if !defined(NUVEX_SANITIZED)
// Replaces the global allocation function for the whole test binary; only calls made on this
// thread while g_counting is set are counted.
void* operator new(std::size_t size) {
  if (g_counting) {
    ++g_allocations;
  }
  // A zero-size request still gets a distinct non-null block, and failure throws as operator new
  // must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Out of line, so the compiler does not pair an inlined `new` with this `free`.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too, so every delete reaching it frees with std::free, matching the
// malloc above.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace nuvex::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// What the test sinks saw, in the order it happened, shared by every sink of a test.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;  // "<sink> record <size>", "<sink> close", "<sink> gone"
  // Copies of every delivered record, sharing payload storage with them.
  std::vector<CaptureRecord> records;
  // Set when any sink records after its own close.
  bool record_after_close = false;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Notes each call in the Journal under its mutex; the destructor's "gone" event shows when the hub
// destroys the entry.
class JournalSink : public CaptureSink {
 public:
  JournalSink(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  ~JournalSink() override { journal_.add(name_ + " gone"); }

  void record(const CaptureRecord& record) override {
    std::lock_guard lock(journal_.mutex);
    // closed_ is read under the same mutex close() writes it under, so a close on another thread
    // is seen.
    journal_.record_after_close |= closed_;
    journal_.events.push_back(name_ + " record " + std::to_string(record.payload.size()));
    journal_.records.push_back(record);
  }
  void close() override {
    {
      std::lock_guard lock(journal_.mutex);
      closed_ = true;
    }
    journal_.add(name_ + " close");
  }

 private:
  std::string name_;
  Journal& journal_;
  bool closed_ = false;  // under journal_.mutex
};

// Runs one coroutine to completion on a private context, rethrowing its exception.
void run(asio::awaitable<void> task) {
  // use_future carries the coroutine's exception to get(); run() returns once that coroutine
  // finishes, as nothing else is on the context.
  asio::io_context context;
  auto done = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  done.get();
}

std::shared_ptr<CaptureHub> hub_with(Journal& journal,
                                     const std::vector<std::string>& names = {"a"}) {
  auto hub = std::make_shared<CaptureHub>();
  for (auto& name : names) {
    run(hub->add_sink(name, std::make_unique<JournalSink>(name, journal)));
  }
  return hub;
}

std::shared_ptr<CaptureSettings> settings_with(std::optional<CaptureFilter> filter) {
  // A nullopt filter leaves the settings without a filter, so the default filter applies.
  return std::make_shared<CaptureSettings>(filter);
}

CaptureRecord record_of(std::size_t size, CaptureDirection direction) {
  CaptureRecord record;
  // Payload sizes are what tell records apart in the journal events.
  record.payload = CapturePayload::copy_of(Bytes(size, 0x5a));
  record.protocol = "debug-raw";
  record.direction = direction;
  return record;
}

const tcp::endpoint kTcpLocal{make_address("127.0.0.1"), 5000};
const tcp::endpoint kTcpPeer{make_address("::1"), 6000};

TEST(CaptureTap, HooksWithoutHubOrBytesCostNothing) {
  Journal journal;
  const auto hub = hub_with(journal);
  const auto settings = settings_with(std::nullopt);
  const Bytes bytes = {1, 2, 3};
  const udp::endpoint peer{make_address("10.0.0.1"), 53};
  struct Case {
    const char* name;
    std::shared_ptr<CaptureHub> hub;
    std::span<const std::uint8_t> bytes;
  };
  // Each case makes both hooks return before building anything.
  const Case cases[] = {{"no hub", nullptr, bytes}, {"empty bytes", hub, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int address_reads = 0;
    auto local_address = [&]() -> std::optional<udp::endpoint> {
      ++address_reads;
      return udp::endpoint{make_address("127.0.0.1"), 7000};
    };
    // Counting is on only around the two calls, so allocations by gtest and the case setup are
    // excluded; sanitized builds count nothing.
    g_allocations = 0;
    g_counting = true;
    capture_tcp(c.hub, settings, CaptureDirection::Outbound, c.bytes, kTcpLocal, kTcpPeer);
    capture_udp(c.hub, settings, local_address, CaptureDirection::Inbound, c.bytes, &peer);
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u);
    // local_address is never called when there is nothing to capture.
    EXPECT_EQ(address_reads, 0);
  }
  EXPECT_TRUE(journal.records.empty());
}

TEST(CaptureTap, TcpRecordCarriesAddressesAndACopyOfTheBytes) {
  Journal journal;
  const auto hub = hub_with(journal);
  Bytes bytes = {1, 2, 3};
  const auto before = CaptureTimestamp::now();
  capture_tcp(hub, nullptr, CaptureDirection::Inbound, bytes, kTcpLocal, kTcpPeer);
  const auto after = CaptureTimestamp::now();
  // Changing the caller's buffer after the call must not change the delivered record.
  bytes[0] = 9;  // the record owns its bytes

  ASSERT_EQ(journal.records.size(), 1u);
  const CaptureRecord& record = journal.records[0];
  EXPECT_EQ(record.source, "127.0.0.1:5000");
  // IPv6 addresses are bracketed before the port.
  EXPECT_EQ(record.conversation, "127.0.0.1:5000 <-> [::1]:6000");
  EXPECT_EQ(record.protocol, "tcp");
  EXPECT_EQ(record.direction, CaptureDirection::Inbound);
  EXPECT_EQ(Bytes(record.payload.bytes().begin(), record.payload.bytes().end()), (Bytes{1, 2, 3}));
  // The timestamp lies between two readings taken around the call, and nanos stays under one
  // second.
  EXPECT_GE(record.timestamp.seconds, before.seconds);
  EXPECT_LE(record.timestamp.seconds, after.seconds);
  EXPECT_LT(record.timestamp.nanos, 1'000'000'000u);
  EXPECT_FALSE(record.reserved_block || record.reserved_duration);
  for (const auto& text : record.reserved_texts) {
    EXPECT_FALSE(text);
  }
}

TEST(CaptureTap, UdpSourceAndConversation) {
  const udp::endpoint peer{make_address("10.0.0.1"), 53};
  const udp::endpoint scoped{make_address("fe80::1%2"), 7001};
  struct Case {
    const char* name;
    std::optional<udp::endpoint> local;
    const udp::endpoint* peer;
    std::string source;
    std::string conversation;
  };
  // Without a peer the conversation is only the source, an unreadable local address reads
  // "unknown", and a scope id stays numeric.
  const Case cases[] = {
      {"local and peer", udp::endpoint{make_address("127.0.0.1"), 7000}, &peer, "127.0.0.1:7000",
       "127.0.0.1:7000 <-> 10.0.0.1:53"},
      {"no peer: conversation is the source", udp::endpoint{make_address("::"), 7000}, nullptr,
       "[::]:7000", "[::]:7000"},
      {"unreadable local address", std::nullopt, &peer, "unknown", "unknown <-> 10.0.0.1:53"},
      {"unreadable local address, no peer", std::nullopt, nullptr, "unknown", "unknown"},
      {"scope id as a number", scoped, &peer, "[fe80::1%2]:7001",
       "[fe80::1%2]:7001 <-> 10.0.0.1:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    const auto hub = hub_with(journal);
    const Bytes bytes = {7};
    capture_udp(hub, nullptr, [&] { return c.local; }, CaptureDirection::Outbound, bytes, c.peer);
    ASSERT_EQ(journal.records.size(), 1u);
    EXPECT_EQ(journal.records[0].source, c.source);
    EXPECT_EQ(journal.records[0].conversation, c.conversation);
    EXPECT_EQ(journal.records[0].protocol, "udp");
  }
}

TEST(CaptureTap, MaxPayloadCutsSharingTheSameBytes) {
  struct Case {
    std::uint64_t max_payload;
    std::size_t size;
    std::size_t delivered;
  };
  // Each case is {max, size, delivered}. 0 means no limit, a size equal to the limit passes whole,
  // one byte over is cut to 10, and smaller payloads are untouched.
  const Case cases[] = {{0, 100, 100}, {10, 10, 10}, {10, 11, 10}, {10, 9, 9}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max " << c.max_payload << ", size " << c.size);
    Journal journal;
    const auto hub = hub_with(journal);
    const auto settings = settings_with(CaptureFilter{c.max_payload, true, true});
    const CaptureRecord record = record_of(c.size, CaptureDirection::Outbound);
    capture_packet(hub, settings, record);
    ASSERT_EQ(journal.records.size(), 1u);
    const CapturePayload& delivered = journal.records[0].payload;
    EXPECT_EQ(delivered.size(), c.delivered);
    // Equal pointers show the cut payload shares the original bytes.
    EXPECT_EQ(delivered.bytes().data(), record.payload.bytes().data());  // no bytes copied
  }
}

TEST(CaptureTap, DirectionFilters) {
  struct Case {
    std::optional<CaptureFilter> filter;
    bool outbound_delivered;
    bool inbound_delivered;
  };
  // nullopt lets both directions through, and each flag alone lets only its own direction through.
  const Case cases[] = {
      {std::nullopt, true, true},
      {CaptureFilter{0, true, false}, true, false},
      {CaptureFilter{0, false, true}, false, true},
      {CaptureFilter{0, false, false}, false, false},
  };
  for (const Case& c : cases) {
    Journal journal;
    const auto hub = hub_with(journal);
    const auto settings = settings_with(c.filter);
    capture_packet(hub, settings, record_of(1, CaptureDirection::Outbound));
    capture_packet(hub, settings, record_of(2, CaptureDirection::Inbound));
    std::vector<std::string> expected;
    if (c.outbound_delivered) expected.emplace_back("a record 1");
    if (c.inbound_delivered) expected.emplace_back("a record 2");
    EXPECT_EQ(journal.events, expected);
  }
}

TEST(CaptureTap, SetFilterTakesEffect) {
  Journal journal;
  const auto hub = hub_with(journal);
  const auto settings = settings_with(std::nullopt);
  run(settings->set_filter(CaptureFilter{0, true, false}));
  // Inbound is off, so record 1 is dropped; clearing the filter lets record 2 through.
  capture_packet(hub, settings, record_of(1, CaptureDirection::Inbound));
  run(settings->set_filter(std::nullopt));
  capture_packet(hub, settings, record_of(2, CaptureDirection::Inbound));
  EXPECT_EQ(journal.events, (std::vector<std::string>{"a record 2"}));
}

// A sink that pushes a record through its own hub while the hub is being closed.
class ReentrantSink : public JournalSink {
 public:
  ReentrantSink(Journal& journal, std::shared_ptr<CaptureHub>& hub)
      : JournalSink("r", journal), hub_(hub) {}
  void close() override {
    // Runs while close_sinks holds the hub's write lock, so this capture fails its try-lock and
    // drops the record instead of deadlocking.
    capture_packet(hub_, nullptr, record_of(3, CaptureDirection::Outbound));
    JournalSink::close();
  }

 private:
  // Refers to the test's own pointer instead of holding a copy, which would keep the hub and this
  // sink alive through each other.
  std::shared_ptr<CaptureHub>& hub_;
};

TEST(CaptureTap, CloseSinksClosesEachOnceAndDropsRecordsMeanwhile) {
  Journal journal;
  auto hub = hub_with(journal, {"a", "b"});
  run(hub->add_sink("r", std::make_unique<ReentrantSink>(journal, hub)));
  capture_packet(hub, nullptr, record_of(1, CaptureDirection::Outbound));
  run(close_sinks(hub));
  // After close_sinks the entry list is empty, so record 2 reaches no one.
  capture_packet(hub, nullptr, record_of(2, CaptureDirection::Outbound));

  EXPECT_EQ(journal.events, (std::vector<std::string>{
                                "a record 1", "b record 1", "r record 1",  // registration order
                                "a close", "b close", "r close",           // r's record dropped
                                "a gone", "b gone", "r gone"}));           // entries destroyed

  // The hub works again once a sink is registered; nothing dropped was kept for it.
  run(hub->add_sink("c", std::make_unique<JournalSink>("c", journal)));
  capture_packet(hub, nullptr, record_of(4, CaptureDirection::Outbound));
  EXPECT_EQ(journal.events.back(), "c record 4");
  // Three copies of record 1 plus record 4; records dropped during the close or with no sinks were
  // never kept.
  EXPECT_EQ(journal.records.size(), 4u);
  run(close_sinks(nullptr));  // a null hub is fine
}

TEST(CaptureTap, CloseSinksWhileTransportsCapture) {
  Journal journal;
  auto hub = hub_with(journal, {"a", "b"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> transports;
  transports.reserve(3);
  // Three threads capture as fast as they can while close_sinks runs on the main thread.
  for (int t = 0; t < 3; ++t) {
    transports.emplace_back([&] {
      const Bytes bytes(32, 1);
      while (!stop.load()) {
        capture_tcp(hub, nullptr, CaptureDirection::Outbound, bytes, kTcpLocal, kTcpPeer);
      }
    });
  }
  // Gives the transports time to start delivering before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run(close_sinks(hub));
  stop = true;
  for (auto& thread : transports) {
    thread.join();
  }
  std::lock_guard lock(journal.mutex);
  // No sink recorded after its own close, each closed once, and "b gone" coming last means no
  // record arrived after the entries were destroyed.
  EXPECT_FALSE(journal.record_after_close);
  EXPECT_EQ(std::count(journal.events.begin(), journal.events.end(), "a close"), 1);
  EXPECT_EQ(std::count(journal.events.begin(), journal.events.end(), "b close"), 1);
  EXPECT_EQ(journal.events.back(), "b gone");
}

TEST(CapturePayload, CopiesAndPrefixesShareStorage) {
  const Bytes bytes = {1, 2, 3, 4};
  const CapturePayload payload = CapturePayload::copy_of(bytes);
  // copy_of allocates a buffer of its own.
  EXPECT_NE(payload.bytes().data(), bytes.data());
  const CapturePayload copy = payload;  // NOLINT: the copy is the point
  // Copies and prefixes share one buffer; prefix(10) of 4 bytes stays 4 bytes.
  EXPECT_EQ(copy.bytes().data(), payload.bytes().data());
  const CapturePayload head = payload.prefix(2);
  EXPECT_EQ(head.bytes().data(), payload.bytes().data());
  EXPECT_EQ(head.size(), 2u);
  EXPECT_EQ(payload.prefix(10).size(), 4u);
  EXPECT_TRUE(CapturePayload::copy_of({}).empty());
}

}  // namespace
}  // namespace nuvex::capture
