/*
 * Runs the worker thread's side of a pcap writer. It writes the global header, then applies each
 * batch from the queue to the current file, rotating to a numbered file when the next record would
 * pass the size limit. A failed write marks only that file as failed: later records to it are
 * skipped, a rotation still starts a fresh file, and the first error of the whole run is kept for
 * `finish`. After each batch `settle` writes out payload bytes held by reference, because the
 * batch is cleared right after.
 */
#include "pcap_worker.hpp"

#include <nuvex/capture/pcap_format.hpp>
#include <nuvex/log/log.hpp>

#include <type_traits>
#include <utility>
#include <vector>

namespace nuvex::capture::detail {
namespace {

// The worker's state: the current file, its settings and the first I/O error met.
class Worker {
 public:
  // `header_` reads `config_`, which works because `config_` is declared before it and so is
  // initialised first.
  Worker(PcapFile file, PcapWorkerConfig config)
      : file_(std::move(file)),
        config_(std::move(config)),
        header_(pcap_global_header(config_.snaplen, config_.link_type)) {}

  void write_header() {
    if (auto written = file_.out.write(header_); !written) {
      NUVEX_WARN(kPcapLogTarget, "pcap: failed to write global header",
                 nuvex::log::err("error", written.error()));
      fail(file_, std::move(written).error());
    }
  }

  void write_packet(const PcapPacket& packet) {
    const PcapRecordHeader header =
        pcap_record_header(packet.timestamp, packet.payload.size(), config_.snaplen);
    // Counts only the bytes kept. With snaplen 96 and a 1500-byte payload, `incl_len` is 96.
    const std::uint64_t record_bytes = kPcapRecordHeaderBytes + header.incl_len;
    // Rotation happens before the write, so the record starts the new file. A record larger than
    // the limit is still written, alone in its own file.
    if (config_.rotate && file_.bytes_written + record_bytes > config_.max_file_bytes) {
      rotate();
    }
    // After a failed rotation the current file goes on receiving records.
    if (file_.failed) {
      return;  // this file already lost data; its first error is kept for `close`
    }
    // The payload is cut to `incl_len` bytes, matching the record header.
    auto written = file_.out.write(header.bytes, packet.payload.bytes().first(header.incl_len));
    if (!written) {
      NUVEX_WARN(kPcapLogTarget, "pcap: failed to write packet record",
                 nuvex::log::err("error", written.error()));
      fail(file_, std::move(written).error());
      return;
    }
    // Buffered bytes are counted too, so the size check does not depend on when flushes happen.
    file_.bytes_written += record_bytes;
  }

  void flush() { flush_file(file_); }

  // Writes out the payload bytes the file holds by reference, before their packets are dropped.
  void settle() {
    if (file_.failed) {
      return;
    }
    if (auto settled = file_.out.settle(); !settled) {
      NUVEX_WARN(kPcapLogTarget, "pcap: failed to write packet record",
                 nuvex::log::err("error", settled.error()));
      fail(file_, std::move(settled).error());
    }
  }

  // Writes out and closes the current file; returns the first error of the whole run.
  std::optional<core::IoError> finish() && {
    close_file(file_);
    return std::move(first_error_);
  }

 private:
  void rotate() {
    // The old file is flushed first, so its error is recorded before it is swapped out.
    flush_file(file_);
    const std::uint32_t next_index = file_.file_index + 1;
    const std::filesystem::path next_path = rotated_pcap_path(config_.path, next_index);
    auto created = BufferedFile::create(next_path);
    if (!created) {
      NUVEX_WARN(kPcapLogTarget, "pcap: failed to create rotated file",
                 nuvex::log::text("path", next_path.string()),
                 nuvex::log::err("error", created.error()));
      return;  // keep writing to the current file; the next record tries this number again
    }
    // `bytes_written` starts at the header size, since the header is written just below.
    PcapFile next{std::move(created).value(), kPcapGlobalHeaderBytes, next_index, false};
    // The header always fits into the fresh, empty buffer.
    (void)next.out.write(header_);
    std::swap(file_, next);
    // Closing the old file records its close error only if it had not already failed.
    close_file(next);
  }

  void flush_file(PcapFile& file) {
    if (file.failed) {
      return;
    }
    if (auto flushed = file.out.flush(); !flushed) {
      fail(file, std::move(flushed).error());
    }
  }

  void close_file(PcapFile& file) {
    auto closed = file.out.close();
    if (!closed && !file.failed) {
      fail(file, std::move(closed).error());
    }
  }

  void fail(PcapFile& file, core::IoError error) {
    file.failed = true;
    if (!first_error_) {
      first_error_ = std::move(error);
    }
  }

  PcapFile file_;
  const PcapWorkerConfig config_;
  const std::array<std::uint8_t, kPcapGlobalHeaderBytes> header_;
  std::optional<core::IoError> first_error_;
};

}  // namespace

void pcap_worker_main(const std::shared_ptr<CommandQueue>& queue, PcapFile file,
                      PcapWorkerConfig config, const std::shared_ptr<PcapWorkerStatus>& status) {
  Worker worker(std::move(file), std::move(config));
  worker.write_header();

  std::vector<PcapCommand> batch;
  bool closing = false;
  // Stops at a close command, or when `pop_all` reports the sending side gone and the queue
  // drained.
  while (!closing && queue->pop_all(batch)) {
    for (PcapCommand& command : batch) {
      if (auto* packet = std::get_if<PcapPacket>(&command)) {
        worker.write_packet(*packet);
      } else if (auto* flush = std::get_if<PcapFlush>(&command)) {
        worker.flush();
        flush->ack.set_value();
      } else {
        worker.flush();
        std::get<PcapClose>(command).ack.set_value();
        closing = true;
        // Commands after the close in the same batch are destroyed with the batch, unanswered.
        break;
      }
    }
    // Runs before `batch.clear()`, which frees the payloads the file may still reference.
    worker.settle();
    batch.clear();
  }

  // `status` is written before the receiving side closes; the writer reads it only after the join.
  status->first_error = std::move(worker).finish();
  queue->close_receiver();
}

}  // namespace nuvex::capture::detail
