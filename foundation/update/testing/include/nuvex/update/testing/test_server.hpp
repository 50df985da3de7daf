#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 (port 0) for the updater's tests and benchmark,
// with scripted answers and an optional TLS mode whose CA is made at run time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nuvex/test_support/fd.hpp>

namespace nuvex::test_support {

/// A test CA and a server certificate for 127.0.0.1 and localhost, all PEM.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  /// Makes a fresh CA (EC P-256) and a server certificate it signs.
  static TestPki generate();
};

/// Header lines of a scripted answer.
using TestHeaders = std::vector<std::pair<std::string, std::string>>;

/// One request as the server read it.
struct TestRequest {
  std::string method;
  std::string target;
  TestHeaders headers;

  /// The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  /// The first byte asked for by "Range: bytes=N-", if any.
  std::optional<std::uint64_t> range_start() const;
};

/// The server's side of one connection; the handler writes whatever it likes.
class TestConnection {
 public:
  virtual ~TestConnection() = default;
  /// Writes raw bytes; false once the client has gone.
  virtual bool send(std::string_view bytes) = 0;
  /// Waits until the client closes the connection, the server stops, or `limit` passes.
  virtual void wait_for_close(std::chrono::milliseconds limit) = 0;

  /// Writes a whole answer with Content-Length and "Connection: close".
  bool respond(int status, const TestHeaders& headers, std::string_view body);
};

/// Serves every request on a thread of its own with the handler; the connection is closed
/// when the handler returns.
using TestHandler = std::function<void(const TestRequest&, TestConnection&)>;

/// The server. Stops (and joins its threads) on destruction.
class TestServer {
 public:
  explicit TestServer(TestHandler handler, const TestPki* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// The port it listens on.
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:port" (or https) followed by the path.
  std::string url(std::string_view path) const;
  /// Every request read so far, in arrival order.
  std::vector<TestRequest> requests() const;
  /// The most connections that were being served at the same moment.
  int max_concurrent() const { return max_active_.load(); }

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  TestHandler handler_;
  std::unique_ptr<Impl> impl_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
  mutable std::mutex mutex_;
  std::vector<TestRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

/// Answers a GET for `content` as a file server would: "Range: bytes=N-" gives 206 with
/// Content-Range (416 when N is at or past the end), no range gives 200.
void serve_content(const TestRequest& request, TestConnection& connection,
                   std::string_view content);

/// The lower-case hex SHA-256 of `bytes`, computed apart from the code under test.
std::string sha256_hex(std::string_view bytes);

/// Two servers that answer a download of `content` with its length and first `head_bytes`, then
/// never finish: "stalled" goes silent until the client hangs up (or `hold` passes), and
/// "trickling" sends one byte every 20 ms, so no read time-out ever ends it.
std::vector<std::pair<std::string, TestHandler>> unfinished_downloads(
    const std::string& content, std::size_t head_bytes, std::chrono::milliseconds hold);

}  // namespace nuvex::test_support
