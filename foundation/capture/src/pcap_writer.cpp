/*
 * Provides the public pcap writer. It creates or adopts the output file, then starts the worker
 * thread lazily, under `mutex_`, on the first operation that needs it. Records, flushes and closes
 * all become commands on a `CommandQueue`; flush and close wait up to two seconds for room and two
 * more for the worker's acknowledgement. `is_closed_` makes `close` run once and turns later calls
 * into no-ops. `close` joins the thread and reports the worker's first I/O error, otherwise the
 * error from starting the thread.
 */
#include <nuvex/base/path_text.hpp>
#include <nuvex/capture/pcap_writer.hpp>

#include "pcap_worker.hpp"

#include <nuvex/capture/pcap_format.hpp>

#include <nuvex/core/io_error.hpp>
#include <nuvex/log/log.hpp>

#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>
#include <utility>

namespace nuvex::capture {
namespace {

using detail::CommandQueue;
using detail::PushResult;

// Bounds each of the two waits in `flush` and `close`: one for queue room and one for the
// acknowledgement.
constexpr std::chrono::seconds kHandOverTimeout{2};

std::chrono::steady_clock::time_point hand_over_deadline() {
  return std::chrono::steady_clock::now() + kHandOverTimeout;
}

}  // namespace

Expected<std::unique_ptr<PcapWriter>, core::IoError> PcapWriter::create(
    const std::filesystem::path& path, const PcapOptions& options) {
  // A path with a NUL byte cannot reach `open` intact, so it is refused before anything is
  // created.
  if (base::path_holds_nul(path.native())) {
    return nuvex::unexpected(core::IoError::custom(EINVAL, std::string(base::nul_in_path_message)));
  }
  // A bare file name has an empty parent, and nothing is created for it.
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return nuvex::unexpected(core::IoError::from_error_code(ec));
    }
  }
  auto file = detail::BufferedFile::create(path);
  if (!file) {
    return nuvex::unexpected(std::move(file).error());
  }
  // `bytes_written` starts at the header size, because the worker writes the header first.
  auto initial = std::make_unique<detail::PcapFile>(
      detail::PcapFile{std::move(file).value(), kPcapGlobalHeaderBytes, 0, false});
  return std::unique_ptr<PcapWriter>(new PcapWriter(path, options, std::move(initial)));
}

// Cannot fail; `fd` is taken as already open for writing.
std::unique_ptr<PcapWriter> PcapWriter::create_for(int fd, const std::filesystem::path& path,
                                                   const PcapOptions& options) {
  auto initial = std::make_unique<detail::PcapFile>(
      detail::PcapFile{detail::BufferedFile::adopt(fd), kPcapGlobalHeaderBytes, 0, false});
  return std::unique_ptr<PcapWriter>(new PcapWriter(path, options, std::move(initial)));
}

PcapWriter::PcapWriter(std::filesystem::path path, const PcapOptions& options,
                       std::unique_ptr<detail::PcapFile> file)
    : path_(std::move(path)),
      options_(options),
      initial_file_(std::move(file)),
      status_(std::make_shared<detail::PcapWorkerStatus>()) {}

PcapWriter::~PcapWriter() {
  // After `close` there is no queue left and the thread has been joined.
  if (is_closed_.load()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (queue_) {
    queue_->close_sender();  // the worker drains the queue, closes its file and ends
  }
  if (worker_thread_.joinable()) {
    // The thread holds its own `shared_ptr`s to the queue and status, so both outlive the writer
    // while it finishes the file.
    worker_thread_.detach();
  }
}

bool PcapWriter::ensure_worker_locked() {
  if (queue_) {
    return true;
  }
  // Having neither a queue nor a file means the thread was started before, or could not be
  // started.
  if (!initial_file_) {
    return false;  // the worker already ran and ended
  }
  auto queue = std::make_shared<CommandQueue>(options_.queue_capacity);
  detail::PcapWorkerConfig config{path_, options_.max_file_bytes, options_.snaplen,
                                  options_.link_type, options_.rotate};
  // The file is handed over exactly once: if the thread cannot start, the file is closed
  // empty, every later operation drops its work and `close` reports why.
  std::unique_ptr<detail::PcapFile> file = std::move(initial_file_);
  try {
    worker_thread_ =
        std::thread(detail::pcap_worker_main, queue, std::move(*file), std::move(config), status_);
  } catch (const std::system_error& error) {
    start_error_ = core::IoError::from_error_code(error.code());
    return false;
  }
  // `queue_` is set only on success, so after a start failure later calls find neither a queue nor
  // a file and return false.
  queue_ = std::move(queue);
  return true;
}

bool PcapWriter::write_record(const CaptureRecord& record) {
  return enqueue(record.timestamp, record.payload, Wait::never);
}

bool PcapWriter::write_record(CaptureRecord&& record) {
  return enqueue(record.timestamp, std::move(record.payload), Wait::never);
}

bool PcapWriter::write_record_blocking(const CaptureRecord& record) {
  return enqueue(record.timestamp, record.payload, Wait::for_room);
}

bool PcapWriter::write_record_blocking(CaptureRecord&& record) {
  return enqueue(record.timestamp, std::move(record.payload), Wait::for_room);
}

// Only the time stamp and the bytes reach the file, so that is all the worker gets.
bool PcapWriter::enqueue(CaptureTimestamp timestamp, CapturePayload payload, Wait wait) {
  if (is_closed_.load()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!ensure_worker_locked()) {
    return false;
  }
  detail::PcapPacket packet{timestamp, std::move(payload)};
  // The non-blocking path returns full when there is no room, and the packet is dropped.
  const PushResult result = wait == Wait::never ? queue_->try_push(std::move(packet))
                                                : queue_->push_wait(std::move(packet));
  if (result == PushResult::closed) {
    NUVEX_WARN(detail::kPcapLogTarget, "pcap: worker dropped, dropping packet");
  }
  // A full queue is not logged; the caller sees only false.
  return result == PushResult::queued;
}

void PcapWriter::flush() {
  if (is_closed_.load()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ensure_worker_locked()) {
    return;
  }
  std::promise<void> ack;
  std::future<void> done = ack.get_future();
  // If no room appears before the deadline, `flush` returns without flushing, and a timed-out
  // acknowledgement is not reported.
  if (queue_->push_until(detail::PcapFlush{std::move(ack)}, hand_over_deadline()) ==
      PushResult::queued) {
    done.wait_for(kHandOverTimeout);
  }
}

Expected<void, core::IoError> PcapWriter::close() {
  // A second `close` reports success without looking at errors again.
  if (is_closed_.exchange(true)) {
    return {};
  }
  std::lock_guard lock(mutex_);
  // Starts the worker if it never ran, so that even a writer with no records produces a file with
  // a header.
  ensure_worker_locked();
  if (std::shared_ptr<CommandQueue> queue = std::move(queue_)) {
    std::promise<void> ack;
    std::future<void> done = ack.get_future();
    if (queue->push_until(detail::PcapClose{std::move(ack)}, hand_over_deadline()) !=
        PushResult::queued) {
      NUVEX_WARN(detail::kPcapLogTarget,
                 "pcap: close command timed out waiting for queue capacity");
    } else if (done.wait_for(kHandOverTimeout) == std::future_status::timeout) {
      NUVEX_WARN(detail::kPcapLogTarget, "pcap: close timed out waiting for worker");
    }
    // Without its sender the worker still drains the queue, so the join below returns only
    // once everything queued is in the file and the file is closed.
    queue->close_sender();
  }
  if (worker_thread_.joinable()) {
    worker_thread_.join();
  }
  // A worker I/O error takes precedence over a thread start error.
  if (const auto& first_error = status_->first_error) {
    return nuvex::unexpected(*first_error);
  }
  if (start_error_) {
    return nuvex::unexpected(*start_error_);
  }
  return {};
}

}  // namespace nuvex::capture
