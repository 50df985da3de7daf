// File send: a local file written to a channel in chunks, with progress events.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include <nuvex/base/path_text.hpp>
#include <nuvex/core/error.hpp>
#include <nuvex/core/io_error.hpp>
#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/blocking.hpp>
#include <nuvex/runtime/wait_ready.hpp>

#include "manager_impl.hpp"
#include "send_tasks.hpp"

namespace nuvex::debug_core {

namespace {

// One read returns at most this much, and the chunk buffer is never larger.
constexpr std::uint64_t max_read_bytes = std::uint64_t{2} * 1024 * 1024;

// Without pauses, one blocking job makes up to this many reads (each one a chunk of its own,
// all of them within max_read_bytes): a trip to the blocking pool per chunk costs more than
// the read itself.
constexpr std::size_t max_reads_per_job = 32;

// The text of a blocking job that failed before it could answer (metadata and open).
constexpr const char* background_failed = "background task failed";

// An open file descriptor, closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd_); }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// The size of the file at `path` (symbolic links followed), or the errno of the failure.
Expected<std::uint64_t, int> file_size(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return unexpected(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

// Opens `path` for reading only, or gives the errno of the failure. The open itself never
// waits (a FIFO without a writer would hold a blocking thread for ever; it now reads as empty);
// the reads that follow wait as usual.
Expected<std::shared_ptr<OpenFile>, int> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  auto file = std::make_shared<OpenFile>(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(errno);
  return file;
}

// One read of up to `size` bytes into `buffer`: the count (0 at the end), or the errno.
Expected<std::size_t, int> read_once(const OpenFile& file, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return unexpected(errno);
  }
}

// What one blocking job of reads gave: the byte count of each read, in file order, then how
// the reads stopped (the end of the file, a read error, or simply enough reads).
struct ReadBatch {
  std::vector<std::size_t> counts;  // each > 0
  bool end = false;                 // a read returned 0 after them
  std::optional<int> error;         // errno of the read that failed after them
};

// Makes up to `reads` reads of up to `read_size` bytes each into `buffer`, one after another;
// the buffer holds reads * read_size bytes.
ReadBatch read_batch(const OpenFile& file, std::uint8_t* buffer, std::size_t read_size,
                     std::size_t reads) {
  ReadBatch batch;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < reads; ++i) {
    const auto got = read_once(file, buffer + offset, read_size);
    if (!got) {
      batch.error = got.error();
      break;
    }
    if (*got == 0) {
      batch.end = true;
      break;
    }
    batch.counts.push_back(*got);
    offset += *got;
  }
  return batch;
}

core::ManagerError file_error(const char* what, const std::string& path, const std::string& text) {
  return core::ManagerError::invalid_request(
      fmt::format("{} file '{}' failed: {}", what, path, text));
}

// What one file send works with.
struct FileSend {
  std::shared_ptr<ChannelManager> manager;  // keeps `tasks` alive
  SendTasks& tasks;
  runtime::BroadcastSender<ProgressEvent> progress;
  asio::any_io_executor blocking;
  core::ChannelId channel;
  std::string path;
  std::uint64_t chunk_size;
  std::uint64_t interval_ms;
  std::optional<std::string> target;
  std::uint64_t total;
  runtime::CancellationToken token;
  std::shared_ptr<WriteGate> gate;
  std::uint64_t sent = 0;

  void publish(ProgressStatus status, std::optional<std::string> message = std::nullopt) const {
    progress.send(ProgressEvent{channel, sent, total, status, std::move(message)});
  }
};

// Opens the file and writes it chunk by chunk until its end, a cancellation or a failure.
asio::awaitable<ManagerResult> send_chunks(FileSend& send) {
  const auto& blocking = send.blocking;
  auto opened = co_await runtime::run_blocking(
      blocking, [path = send.path] { return open_for_reading(path); });
  if (!opened) co_return unexpected(file_error("open", send.path, background_failed));
  if (!*opened) {
    co_return unexpected(file_error("open", send.path, base::os_error_text(opened->error())));
  }
  const std::shared_ptr<OpenFile> file = std::move(**opened);

  const auto read_size = static_cast<std::size_t>(std::min(send.chunk_size, max_read_bytes));
  const std::size_t reads_per_job =
      send.interval_ms == 0
          ? std::clamp<std::size_t>(max_read_bytes / read_size, 1, max_reads_per_job)
          : 1;
  // Shared with the blocking reads: an aborted task's frame may go while a read still runs.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(read_size * reads_per_job);

  const auto pause = saturating_interval(send.interval_ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  runtime::BranchPicker picker;
  for (;;) {
    if (send.token.is_cancelled()) co_return ManagerResult{};
    auto batch = co_await runtime::run_blocking(blocking, [file, buffer, read_size, reads_per_job] {
      return read_batch(*file, buffer->data(), read_size, reads_per_job);
    });
    if (!batch) co_return unexpected(file_error("read", send.path, batch.error().to_string()));

    // Each read is one chunk: written whole, on its own, exactly as it was read.
    auto next = buffer->begin();
    for (const std::size_t count : batch->counts) {
      if (send.token.is_cancelled()) co_return ManagerResult{};
      std::vector<std::uint8_t> chunk(next, next + static_cast<std::ptrdiff_t>(count));
      next += static_cast<std::ptrdiff_t>(count);
      auto written = co_await gated_send(*send.manager, *send.gate, send.channel, std::move(chunk),
                                         send.target);
      if (!written) co_return ManagerResult{};  // stopped by close
      if (!*written) co_return unexpected(written->error());
      send.sent += count;
      send.publish(ProgressStatus::Running);

      if (send.interval_ms > 0 && send.sent < send.total) {
        const auto deadline = std::chrono::steady_clock::now() + pause;
        const std::size_t ready = co_await runtime::wait_ready(
            picker, runtime::CancelledBranch(send.token), runtime::DeadlineBranch(timer, deadline));
        if (ready == 0) co_return ManagerResult{};
      }
    }
    if (const auto& error = batch->error) {
      co_return unexpected(file_error("read", send.path, base::os_error_text(*error)));
    }
    if (batch->end) co_return ManagerResult{};
  }
}

// The task of one file send: the chunks, then exactly one last event, then the end step.
asio::awaitable<void> run_file_send(FileSend send, std::uint64_t task_id) {
  const ManagerResult outcome = co_await send_chunks(send);
  // Stopped by close (during a write, a pause or a read): no last event, and the entry is gone.
  // The gate closes before the token is cancelled, so a close never reads as a cancel.
  if (send.gate->is_closed()) co_return;
  if (send.token.is_cancelled()) {
    send.publish(ProgressStatus::Cancelled);
  } else if (outcome) {
    send.publish(ProgressStatus::Done);
  } else {
    send.publish(ProgressStatus::Error, outcome.error().to_string());
  }
  co_await send.tasks.remove_if_mine(send.channel, task_id);
}

}  // namespace

asio::awaitable<ManagerResult> ChannelManager::start_file_send(core::ChannelId id, std::string path,
                                                               std::uint64_t chunk_size,
                                                               std::uint64_t interval_ms,
                                                               std::optional<std::string> target) {
  if (chunk_size == 0) {
    co_return unexpected(core::ManagerError::invalid_request("chunk_size must be >= 1"));
  }
  if (!co_await impl_->is_registered(id)) {
    co_return unexpected(core::ManagerError::channel_not_open(id));
  }
  if (base::path_holds_nul(path)) {
    co_return unexpected(file_error("read", path, std::string(base::nul_in_path_message)));
  }
  auto size = co_await runtime::run_blocking(impl_->runtime.blocking_executor(),
                                             [path] { return file_size(path); });
  if (!size) co_return unexpected(file_error("read", path, background_failed));
  if (!*size) co_return unexpected(file_error("read", path, base::os_error_text(size->error())));
  const std::uint64_t total = **size;

  // Cancels a running send of the channel (it ends with its cancelled event) and starts anew.
  co_await impl_->file_tasks.start(id, SendTasks::Replace::Cancel, [&](std::uint64_t task_id) {
    TaskEntry entry;
    entry.task_id = task_id;
    FileSend send{shared_from_this(),
                  impl_->file_tasks,
                  impl_->queues.progress_events,
                  impl_->runtime.blocking_executor(),
                  id,
                  std::move(path),
                  chunk_size,
                  interval_ms,
                  std::move(target),
                  total,
                  entry.token,
                  entry.gate};
    entry.task = runtime::spawn(impl_->runtime.executor(), run_file_send(std::move(send), task_id));
    return entry;
  });
  co_return ManagerResult{};
}

asio::awaitable<void> ChannelManager::cancel_file_send(core::ChannelId id) {
  co_await impl_->file_tasks.take_and_cancel(id);
}

}  // namespace nuvex::debug_core
