#pragma once
// Traffic counters kept by every transport (one set per TCP connection, UDP socket and serial
// port).

#include <atomic>
#include <cstdint>

namespace nuvex::transport {

/// Five counters, each moved by an atomic addition; nothing in the program reads them back
/// except tests.
struct TransportStats {
  std::atomic<std::uint64_t> tx_bytes{0};    ///< bytes written successfully
  std::atomic<std::uint64_t> rx_bytes{0};    ///< bytes read successfully
  std::atomic<std::uint64_t> tx_packets{0};  ///< successful write operations
  std::atomic<std::uint64_t> rx_packets{0};  ///< successful reads that returned data
  std::atomic<std::uint64_t> errors{0};      ///< failed operations

  /// Counts one successful write of `bytes`.
  void count_tx(std::uint64_t bytes) noexcept {
    tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    tx_packets.fetch_add(1, std::memory_order_relaxed);
  }
  /// Counts one successful read of `bytes`.
  void count_rx(std::uint64_t bytes) noexcept {
    rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    rx_packets.fetch_add(1, std::memory_order_relaxed);
  }
  /// Counts one failed operation.
  void count_error() noexcept { errors.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace nuvex::transport
