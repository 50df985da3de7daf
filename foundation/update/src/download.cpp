/*
 * Downloads an update package into a ".part" file beside the destination. It resumes from the
 * partial file's current length with a Range request, hashes every byte with SHA-256, and renames
 * the file onto the destination only when the digest matches. download_steps locks the partial
 * file and streams the response through http_stream into a PartialFileSink. It then handles one of
 * three outcomes: a failure, a 416 check of an already complete partial file, or finish, compare
 * and rename. The sink's on_head chooses between appending after restoring the digest from disk
 * and truncating, and on_body enforces the size bound.
 */
#include <nuvex/update/download.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <nuvex/base/decimal.hpp>
#include <nuvex/base/os_error.hpp>
#include <nuvex/base/utf8.hpp>
#include <nuvex/log/log.hpp>

#include "partial_lock.hpp"
#include "sha256.hpp"

namespace nuvex::update {
namespace {

// Read block size used when the bytes already on disk are fed back into the digest on resume.
constexpr std::size_t block_size = std::size_t{64} * 1024;

std::string os_error() { return base::os_error_message(errno); }

// Loops until every byte is written, since write may accept only part of the span; it retries on
// EINTR and returns the errno text on any other failure, leaving earlier bytes in the file.
Expected<void, std::string> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return unexpected(os_error());
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Clamps instead of wrapping: a = UINT64_MAX - 5 and b = 10 give UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The whole file's size as the server announces it: the total of Content-Range, else
// Content-Length plus what is already on disk; none when it gives neither.
std::optional<std::uint64_t> announced_total(const HttpHead& head, std::uint64_t existing) {
  // Example: "bytes 100-999/1000" gives 1000 from the text after the slash; an unparsable total
  // such as "*" falls through to Content-Length.
  if (const auto range = head.header("Content-Range")) {
    const std::size_t slash = range->find('/');
    if (slash != std::string_view::npos) {
      if (const auto total =
              base::parse_decimal(base::trim_unicode_space(range->substr(slash + 1))))
        return total;
    }
  }
  if (const auto length = head.header("Content-Length")) {
    // Content-Length counts only the bytes still to come, so the bytes on disk are added: 900 sent
    // plus 100 existing gives 1000.
    if (const auto count = base::parse_decimal(*length)) return saturating_add(*count, existing);
  }
  return std::nullopt;
}

// The smaller of two sizes, where a missing one sets no limit.
std::optional<std::uint64_t> smaller_known(std::optional<std::uint64_t> a,
                                           std::optional<std::uint64_t> b) {
  // Example: announced 1000 and manifest 900 give 900; a single known size is returned as is;
  // neither gives none, meaning no bound.
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Writes the response body into the partial file, hashing each chunk as it is written.
class PartialFileSink : public HttpBodySink {
 public:
  // progress is held by reference, so the ProgressFn must outlive the sink; download_steps keeps
  // both alive for the whole transfer.
  PartialFileSink(std::filesystem::path partial, std::uint64_t existing,
                  std::optional<std::uint64_t> manifest_size, const ProgressFn& progress)
      : partial_(std::move(partial)),
        existing_(existing),
        manifest_size_(manifest_size),
        progress_(progress) {}
  ~PartialFileSink() override {
    if (fd_ >= 0) ::close(fd_);  // keeps what was written, for a later resume
  }

  Expected<Next, std::string> on_head(const HttpHead& head) override {
    // An error status writes nothing and leaves the partial file untouched; download_steps reads
    // the status from the head that http_stream returns.
    if (head.status >= 400) return Next::stop;
    // Resume only when the server answers 206 to a range past existing data; any other success
    // status means the body starts at byte 0.
    const bool resume = head.status == 206 && existing_ > 0;
    if (!resume) existing_ = 0;  // a server that ignores the range sends the whole file
    const auto announced = announced_total(head, existing_);
    // With no announced size, the progress total falls back to the bytes already on disk.
    total_ = announced.value_or(existing_);
    bound_ = smaller_known(announced, manifest_size_);
    downloaded_ = existing_;
    if (resume) {
      if (auto restored = restore_digest(); !restored)
        return unexpected(std::move(restored.error()));
      // Appending keeps file and digest in step, since both now cover exactly existing_ bytes.
      fd_ = ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else {
      // O_TRUNC drops a partial file the server would not resume; the 0666 mode is reduced by the
      // process umask.
      fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) return unexpected(fmt::format("创建半成品失败: {}", os_error()));
    return Next::read_body;
  }

  Expected<void, std::string> on_body(std::span<const char> chunk) override {
    // A body longer than announced is not the file: stop before it passes the size.
    if (bound_ && chunk.size() > *bound_ - std::min(*bound_, downloaded_)) {
      // The flag tells download_steps to delete the partial file. Example: with bound 1000 and 900
      // downloaded, a 200-byte chunk exceeds the 100 left and is refused before any of it is
      // written; the min keeps the subtraction from wrapping.
      passed_bound_ = true;
      return unexpected(fmt::format("下载超出声明的大小 {} 字节,已删除半成品", *bound_));
    }
    // The write comes before the hash update, so the digest covers only bytes that reached the
    // file; the error surfaces from http_stream as a sink failure.
    if (auto written = write_all(fd_, chunk); !written) {
      return unexpected(fmt::format("写盘失败: {}", written.error()));
    }
    digest_.update(chunk);
    downloaded_ += chunk.size();
    if (progress_) {
      try {
        progress_(UpdateProgress{downloaded_, total_});
      } catch (...) {
        // A page that cannot be told does not stop the download.
        NUVEX_WARN("nuvex_update::desktop", "update progress report lost");
      }
    }
    return {};
  }

  /// Whether the transfer was stopped for passing the announced size.
  bool passed_bound() const { return passed_bound_; }

  /// Closes and deletes the partial file: after a server broke its own announcement, no part
  /// of what it sent can be trusted for a resume.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(partial_.c_str());  // a failure to delete is ignored, as after a mismatch
  }

  // Makes the bytes durable and closes the file (checking both), then gives the digest.
  Expected<std::string, std::string> finish() {
    // Reached after discard, or when on_head never opened the file.
    if (fd_ < 0) return unexpected(std::string("写盘失败: the partial file is not open"));
    const int fd = fd_;
    // Cleared before fsync so the destructor cannot close this descriptor again, whichever way
    // finish returns.
    fd_ = -1;
    // fsync precedes the rename in download_steps, so the destination name never points at bytes
    // still only in cache.
    if (::fsync(fd) != 0) {
      const std::string error = os_error();
      ::close(fd);
      return unexpected(fmt::format("写盘失败: {}", error));
    }
    if (::close(fd) != 0) return unexpected(fmt::format("写盘失败: {}", os_error()));
    return hex_digest(digest_.finish());
  }

 private:
  // A resume first feeds the bytes already on disk into the digest.
  Expected<void, std::string> restore_digest() {
    // Uses its own read-only descriptor from offset 0 and reads until read returns 0, so every
    // byte on disk enters the digest in order.
    const int fd = ::open(partial_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(fmt::format("半成品打开失败: {}", os_error()));
    std::vector<char> block(block_size);
    for (;;) {
      const ssize_t got = ::read(fd, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const std::string error = os_error();
        ::close(fd);
        return unexpected(fmt::format("半成品读取失败: {}", error));
      }
      if (got == 0) break;
      digest_.update(std::span<const char>(block.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return {};
  }

  std::filesystem::path partial_;
  // Bytes in the partial file when the request was built; on_head resets it to zero when the
  // server sends the whole file.
  std::uint64_t existing_;
  std::optional<std::uint64_t> manifest_size_;
  const ProgressFn& progress_;
  // The total passed to the progress callback with each chunk.
  std::uint64_t total_ = 0;
  std::optional<std::uint64_t> bound_;  // the whole file's announced size
  bool passed_bound_ = false;
  // Bytes in the partial file so far, counting the resumed ones.
  std::uint64_t downloaded_ = 0;
  int fd_ = -1;
  // Covers every byte of the partial file in file order, across resume and new chunks.
  detail::Sha256 digest_;
};

// A 416 answer to a resume: the partial file may already be the whole file.
Expected<std::string, std::string> accept_complete_partial(
    const std::filesystem::path& partial, const std::string& expected,
    const std::filesystem::path& destination) {
  // Opening first turns a missing or unreadable file into the same error text the sink uses; the
  // descriptor serves only as that check.
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(fmt::format("半成品打开失败: {}", os_error()));
  ::close(fd);
  auto actual = sha256_file(partial);
  if (!actual) return unexpected(std::move(actual.error()));
  // Wrong bytes cannot be resumed, so the file is deleted and the next attempt starts from zero.
  if (*actual != expected) {
    ::unlink(partial.c_str());
    return unexpected(std::string("半成品校验失败,请重新下载"));
  }
  // The partial file sits in the destination's folder, so rename replaces the destination within
  // one file system.
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return unexpected(fmt::format("落名失败: {}", os_error()));
  }
  return destination.string();
}

Expected<std::string, std::string> download_steps(std::string_view url,
                                                  std::string_view expected_digest,
                                                  const std::filesystem::path& destination,
                                                  const ProgressFn& progress,
                                                  const HttpClientConfig& config,
                                                  std::optional<std::uint64_t> manifest_size) {
  // The digest is checked before any network traffic, so a malformed manifest value never touches
  // the partial file.
  const auto expected = normalize_digest(expected_digest);
  if (!expected) return unexpected(std::string("校验值格式非法,拒绝下载"));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return unexpected(fmt::format("非法下载地址: {}", url));
  }
  const std::filesystem::path partial = partial_path_for(destination);
  // Acquired before anything reads or writes the partial file and held until this function
  // returns; its size is the resume offset.
  auto lock = detail::PartialLock::acquire(partial);
  if (!lock) return unexpected(fmt::format("创建半成品失败: {}", lock.error()));
  const std::uint64_t existing = (*lock)->size();

  PartialFileSink sink(partial, existing, manifest_size, progress);
  // Example: 4096 bytes on disk ask for "Range: bytes=4096-"; an empty file asks for "bytes=0-",
  // the whole file.
  HttpRequest request{std::string(url), {fmt::format("Range: bytes={}-", existing)}, std::nullopt};
  auto head = http_stream(request, config, sink);
  if (!head) {
    switch (head.error().stage) {
      case HttpFailure::Stage::no_response:
        return unexpected(fmt::format("下载失败: {}", head.error().text));
      case HttpFailure::Stage::body:
        return unexpected(fmt::format("下载中断: {}", head.error().text));
      case HttpFailure::Stage::sink:
        // Only a stop for passing the size deletes the partial file; other sink errors, such as a
        // failed write, keep it for a resume.
        if (sink.passed_bound()) sink.discard();
        return unexpected(std::move(head.error().text));
    }
  }
  if (head->status >= 400) {
    // A 416 for a range starting at existing means nothing lies past that offset, so the partial
    // file is checked as the whole file; with no bytes on disk a 416 is a plain failure.
    if (head->status == 416 && existing > 0)
      return accept_complete_partial(partial, *expected, destination);
    return unexpected(fmt::format("下载失败: HTTP {}", head->status));
  }
  auto actual = sink.finish();
  if (!actual) return unexpected(std::move(actual.error()));
  // A mismatch deletes the partial file so the next attempt downloads from the start rather than
  // resuming onto bad bytes.
  if (*actual != *expected) {
    ::unlink(partial.c_str());
    return unexpected(fmt::format("sha256 校验失败: 期望 {}, 实得 {}", *expected, *actual));
  }
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return unexpected(fmt::format("落名失败: {}", os_error()));
  }
  return destination.string();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const UpdateProgress& progress) {
  out = nlohmann::ordered_json::object();
  out["downloaded"] = progress.downloaded;
  out["total"] = progress.total;
}

// Trims Unicode space, drops an optional lowercase "sha256:" prefix, then requires exactly 64 hex
// digits, lowering capitals: "sha256:AB…" becomes "ab…"; anything else gives none.
std::optional<std::string> normalize_digest(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  if (text.size() != 64) return std::nullopt;
  std::string digest(text);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

// Keeps the last path component, drops each byte outside letters, digits, '-', '.' and '_', then
// trims outer dots: "../x/Up date..zip." gives "Update..zip".
std::string sanitize_file_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (allowed) kept += c;
  }
  const std::size_t first = kept.find_first_not_of('.');
  // Nothing left but dots, as with ".." or an empty name, falls back to a fixed name.
  if (first == std::string::npos) return "nuvex-update.bin";
  return kept.substr(first, kept.find_last_not_of('.') - first + 1);
}

std::filesystem::path partial_path_for(const std::filesystem::path& destination) {
  std::filesystem::path partial = destination;
  // Only the last extension is swapped: "pkg.tar.gz" gives "pkg.tar.part", and a name without one
  // gets ".part" appended.
  partial.replace_extension("part");
  return partial;
}

Expected<std::string, std::string> download_update(std::string_view url,
                                                   std::string_view expected_digest,
                                                   const std::filesystem::path& destination,
                                                   const ProgressFn& progress) {
  // Uses download_client_config and no manifest size, so only the server's announcement bounds the
  // body.
  return download_update(url, expected_digest, destination, progress, download_client_config());
}

Expected<std::string, std::string> download_update(std::string_view url,
                                                   std::string_view expected_digest,
                                                   const std::filesystem::path& destination,
                                                   const ProgressFn& progress,
                                                   const HttpClientConfig& config,
                                                   std::optional<std::uint64_t> manifest_size) {
  auto result = download_steps(url, expected_digest, destination, progress, config, manifest_size);
  if (result) {
    NUVEX_INFO("nuvex_update::desktop", "更新包校验通过", nuvex::log::text("path", *result));
  } else {
    NUVEX_ERROR("nuvex_update::desktop", "更新包下载失败",
                nuvex::log::err("error", result.error()));
  }
  return result;
}

Expected<std::filesystem::path, std::string> user_cache_folder() {
  // Only an absolute XDG_CACHE_HOME counts; a relative or empty value falls through to HOME, then
  // to the password entry.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".cache";
  }
  // getpwuid_r stores the entry's strings in this buffer; if it is too small the call fails and
  // the error is returned.
  std::vector<char> buffer(std::size_t{16} * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir) / ".cache";
  }
  return unexpected(std::string("the home folder cannot be resolved"));
}

std::filesystem::path download_folder(const std::filesystem::path& cache_folder) {
  return cache_folder / "io.nuvex.debug" / "nuvex-updates";
}

}  // namespace nuvex::update
