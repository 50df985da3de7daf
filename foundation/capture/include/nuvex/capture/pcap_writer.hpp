#pragma once
// Writes capture records into a classic pcap file on a worker thread of its own, so that the
// caller never waits for the disk while handing records over.
//
// Records travel to the worker through a bounded queue. `write_record` drops a record that
// finds the queue full; `write_record_blocking` waits for room instead. Records are handed over
// and written in groups: only `flush` and `close` promise that they are in the file. The worker
// keeps the first I/O error of a file, writes no more records into that file, and `close`
// reports it.

#include <nuvex/base/expected.hpp>
#include <nuvex/capture/record.hpp>
#include <nuvex/core/io_error.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace nuvex::capture {

namespace detail {
class CommandQueue;
struct PcapFile;
struct PcapWorkerStatus;
}  // namespace detail

/// Settings of a pcap writer; the defaults are those of the pcap export.
struct PcapOptions {
  std::uint32_t snaplen = 65535;               ///< most payload bytes stored per record
  std::uint32_t link_type = 147;               ///< link-layer type in the file header
  std::uint64_t max_file_bytes = 104'857'600;  ///< size limit of one file when rotating
  bool rotate = false;                         ///< start a numbered file past the limit
  std::size_t queue_capacity = 8192;           ///< commands that may wait for the worker
};

/// A pcap file writer: `create`, any number of `write_record`, `flush`, `close`.
/// Operations may come from any thread; they take turns under the writer's lock. The worker
/// thread owns the file.
class PcapWriter {
 public:
  /// Creates the missing parent folders and the file (truncating it); starts no thread yet.
  static Expected<std::unique_ptr<PcapWriter>, core::IoError> create(
      const std::filesystem::path& path, const PcapOptions& options);
  /// Writes into `fd`, a file already open for writing, which the writer takes over and
  /// closes; `path` names it (and the rotated files beside it).
  static std::unique_ptr<PcapWriter> create_for(int fd, const std::filesystem::path& path,
                                                const PcapOptions& options);

  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  /// Without `close`: lets the worker write what is queued and end on its own (detached).
  ~PcapWriter();

  /// Queues the record without waiting; returns false when it was dropped (queue full,
  /// writer closed or worker gone). Only the time stamp and the payload (shared, not copied)
  /// are kept; an rvalue hands its payload over without touching its reference count.
  bool write_record(const CaptureRecord& record);
  bool write_record(CaptureRecord&& record);
  /// Queues the record, waiting for room as long as the worker runs; returns false only when
  /// the writer is closed or the worker is gone.
  bool write_record_blocking(const CaptureRecord& record);
  bool write_record_blocking(CaptureRecord&& record);
  /// Asks the worker to write out its buffer; waits up to 2 s for room and 2 s for the answer.
  void flush();
  /// Finishes the file: everything queued is written, the file is closed and the worker joined.
  /// Returns the first I/O error the writer met (a failed write, flush or close). Only the
  /// first call acts; later calls return success.
  Expected<void, core::IoError> close();

 private:
  PcapWriter(std::filesystem::path path, const PcapOptions& options,
             std::unique_ptr<detail::PcapFile> file);
  enum class Wait : std::uint8_t { never, for_room };
  bool enqueue(CaptureTimestamp timestamp, CapturePayload payload, Wait wait);
  // Starts the worker on first use; needs `mutex_`. False when no worker can run.
  bool ensure_worker_locked();

  const std::filesystem::path path_;
  const PcapOptions options_;
  std::atomic<bool> is_closed_{false};
  // Guards the fields below and every hand-over to the worker.
  std::mutex mutex_;
  std::unique_ptr<detail::PcapFile> initial_file_;  // until the worker takes it
  std::shared_ptr<detail::CommandQueue> queue_;     // from the worker's start until close
  std::thread worker_thread_;
  std::optional<core::IoError> start_error_;          // the worker thread could not be started
  std::shared_ptr<detail::PcapWorkerStatus> status_;  // read after the join
};

}  // namespace nuvex::capture
