/*
 * Feeds packets seen by transports to registered capture sinks. capture_tcp and capture_udp return
 * early on empty bytes or no hub; otherwise they build a CaptureRecord holding its own copy of the
 * bytes, a timestamp and the endpoint texts, and pass it to capture_packet. capture_packet reads
 * the current filter from CaptureSettings and drops records of a filtered-out direction. It then
 * hands the record to each sink in registration order while holding the hub's shared lock, never
 * waiting for that lock. add_sink and close_sinks take the lock exclusively from coroutines, so no
 * record reaches a sink while the list changes or while sinks are being closed.
 */
#include <nuvex/capture/tap.hpp>

#include "address_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace nuvex::capture {
namespace {

// Picks the flag for the record's direction; any value other than Inbound is judged by
// capture_outbound.
bool passes(const CaptureFilter& filter, CaptureDirection direction) {
  return direction == CaptureDirection::Inbound ? filter.capture_inbound : filter.capture_outbound;
}

}  // namespace

asio::awaitable<void> CaptureSettings::set_filter(std::optional<CaptureFilter> filter) {
  runtime::WriteGuard guard = co_await lock_.lock();
  filter_ = filter;
}

CaptureFilter CaptureSettings::current() const {
  // With no filter set, or while set_filter holds the lock, the default CaptureFilter applies
  // instead of waiting.
  if (auto guard = lock_.try_lock_shared(); guard && filter_) {
    return *filter_;
  }
  return CaptureFilter{};
}

asio::awaitable<void> CaptureHub::add_sink(std::string name, std::unique_ptr<CaptureSink> sink) {
  runtime::WriteGuard guard = co_await lock_.lock();
  entries_.push_back(Entry{std::move(name), std::move(sink)});
}

void capture_packet(const std::shared_ptr<CaptureHub>& hub,
                    const std::shared_ptr<CaptureSettings>& settings, const CaptureRecord& record) {
  if (!hub) {
    return;
  }
  // A null settings pointer also means the default filter.
  const CaptureFilter filter = settings ? settings->current() : CaptureFilter{};
  if (!passes(filter, record.direction)) {
    return;
  }
  // Never wait on the transport's thread: a busy sink list loses the record.
  const auto guard = hub->lock_.try_lock_shared();
  // With no sinks registered the record is dropped before any cut is made.
  if (!guard || hub->entries_.empty()) {
    return;
  }
  // The shared lock stays held for the whole loop, so close_sinks cannot clear entries_ while a
  // sink is being called.
  const auto deliver = [&](const CaptureRecord& delivered) {
    for (const CaptureHub::Entry& entry : hub->entries_) {
      entry.sink->record(delivered);
    }
  };
  // A max_payload of 0 means no limit, and the cast is in range because the limit is below the
  // payload's size_t size here. Example: a limit of 10 delivers 10 of 11 bytes, while 9 bytes pass
  // whole.
  if (filter.max_payload != 0 && record.payload.size() > filter.max_payload) {
    CaptureRecord shortened = record;  // the payload view shares the bytes, nothing is copied
    shortened.payload = record.payload.prefix(static_cast<std::size_t>(filter.max_payload));
    deliver(shortened);
  } else {
    deliver(record);
  }
}

void capture_tcp(const std::shared_ptr<CaptureHub>& hub,
                 const std::shared_ptr<CaptureSettings>& settings, CaptureDirection direction,
                 std::span<const std::uint8_t> bytes, const asio::ip::tcp::endpoint& local,
                 const asio::ip::tcp::endpoint& peer) {
  // Both checks come before any allocation, so a hook with no hub or no bytes costs nothing.
  if (bytes.empty() || !hub) {
    return;
  }
  CaptureRecord record;
  record.payload = CapturePayload::copy_of(bytes);
  record.timestamp = CaptureTimestamp::now();
  record.source = detail::address_text(local.address(), local.port());
  record.conversation =
      fmt::format("{} <-> {}", *record.source, detail::address_text(peer.address(), peer.port()));
  record.protocol = "tcp";
  record.direction = direction;
  capture_packet(hub, settings, record);
}

void capture_udp(const std::shared_ptr<CaptureHub>& hub,
                 const std::shared_ptr<CaptureSettings>& settings, LocalAddressFn local_address,
                 CaptureDirection direction, std::span<const std::uint8_t> bytes,
                 const asio::ip::udp::endpoint* peer) {
  if (bytes.empty() || !hub) {
    return;
  }
  CaptureRecord record;
  // The local address is only asked for once there is something to capture; when it cannot be read
  // the source is "unknown".
  const std::optional<asio::ip::udp::endpoint> local = local_address();
  record.source = local ? detail::address_text(local->address(), local->port()) : "unknown";
  // Without a peer the conversation is just the source text.
  record.conversation = peer ? fmt::format("{} <-> {}", *record.source,
                                           detail::address_text(peer->address(), peer->port()))
                             : *record.source;
  record.timestamp = CaptureTimestamp::now();
  record.payload = CapturePayload::copy_of(bytes);
  record.protocol = "udp";
  record.direction = direction;
  capture_packet(hub, settings, record);
}

asio::awaitable<void> close_sinks(std::shared_ptr<CaptureHub> hub) {
  if (!hub) {
    co_return;
  }
  // Holding the write lock makes every concurrent capture_packet drop its record instead of
  // blocking, including a record sent by a sink from inside close().
  runtime::WriteGuard guard = co_await hub->lock_.lock();
  for (CaptureHub::Entry& entry : hub->entries_) {
    entry.sink->close();
  }
  // Clearing destroys the sinks; the hub accepts new sinks afterwards.
  hub->entries_.clear();
}

}  // namespace nuvex::capture
