/*
 * Runs an in-process HTTP/1.1 test server, either in the clear or over TLS. The constructor loads
 * an optional TLS identity, opens the listener and starts the accept thread. accept_loop() gives
 * each accepted socket a worker thread running serve(). serve() completes the optional handshake,
 * reads and parses the request head, records the request, runs the handler, then closes the
 * socket. The recorded requests, open sockets and worker threads are shared under mutex_, and
 * stopping_ tells every loop to end. The destructor stops the acceptor before the workers. The
 * file also provides ready-made handlers and a SHA-256 helper for tests.
 */
#include <nuvex/update/testing/test_server.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

#include <nuvex/test_support/sockets.hpp>

namespace nuvex::test_support {
namespace {

// std::ranges::equal is false for different lengths; otherwise bytes are compared after
// std::tolower.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Any status not listed gets the phrase "Status", so 502 is written as "HTTP/1.1 502 Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads and writes one accepted socket, in the clear or through TLS.
class SocketConnection : public TestConnection {
 public:
  // The connection neither owns nor closes fd and ssl; serve() releases both after the handler
  // returns.
  SocketConnection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}

  // Writes can be partial, so this loops until every byte is out. SSL_write takes an int length,
  // so each TLS write is capped at 1 MiB. MSG_NOSIGNAL keeps a plain send to a vanished client
  // from raising SIGPIPE. Only a plain-socket EINTR is retried; any other zero or negative result
  // reports the client as gone.
  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t wrote =
          ssl_ != nullptr
              ? SSL_write(ssl_, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)))
              : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (wrote <= 0) {
        if (ssl_ == nullptr && wrote < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  // Polling in 20 ms slices lets stopping_ and the deadline be noticed within about 20 ms.
  // MSG_PEEK leaves any received data unread. Only a recv result of 0 (orderly close) or an error
  // counts as the client leaving.
  void wait_for_close(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) > 0) {
        char byte = 0;
        if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;  // the client hung up
      }
    }
  }

  // Reads up to the blank line that ends the request head.
  std::optional<std::string> read_head() {
    // Bytes that arrive after the blank line stay in the returned text; parse_head() stops at the
    // blank line and ignores them.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // The size check runs before each read, so a head can pass 64 KiB by up to one 4096-byte
      // buffer before being refused.
      if (head.size() > std::size_t{64} * 1024) return std::nullopt;
      const int got = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                      : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      // A close or error before the blank line yields no head, so no request is recorded.
      if (got <= 0) return std::nullopt;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// The request line is split at its first two spaces: "GET /a HTTP/1.1" gives method "GET" and
// target "/a". A line with fewer than two spaces is refused. Header lines run until the empty line
// that read_head() guarantees. Lines without a colon are skipped, names are kept as sent, and only
// leading spaces of a value are removed.
std::optional<TestRequest> parse_head(const std::string& head) {
  TestRequest request;
  std::size_t at = head.find("\r\n");
  const std::string line = head.substr(0, at);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  while (at != std::string::npos) {
    // Adding 2 skips the CRLF that ended the previous line.
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string header = head.substr(start, at - start);
    if (header.empty()) break;
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(header.substr(0, colon), value);
  }
  return request;
}

}  // namespace

// A null context means plain HTTP; url() uses the same test to choose the scheme.
struct TestServer::Impl {
  SSL_CTX* tls = nullptr;
  ~Impl() { SSL_CTX_free(tls); }
};

// Only the first header of a repeated name is returned.
std::optional<std::string> TestRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> TestRequest::range_start() const {
  const auto range = header("Range");
  // Only the open-ended form is accepted: "bytes=100-" yields substr(6, 10 - 7) = "100", giving
  // 100, while "bytes=0-99" yields nothing.
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  return std::stoull(range->substr(6, range->size() - 7));
}

bool TestConnection::respond(int status, const TestHeaders& headers, std::string_view body) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  // The body is sent only if the head went out. Content-Length comes from the body size, and
  // "Connection: close" matches serve() closing the socket when the handler returns.
  return send(head) && send(body);
}

TestServer::TestServer(TestHandler handler, const TestPki* tls)
    : handler_(std::move(handler)), impl_(new Impl) {
  ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a client that hung up
  if (tls != nullptr) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(tls->server_cert_pem.data(), static_cast<int>(tls->server_cert_pem.size()));
    BIO* key_bio =
        BIO_new_mem_buf(tls->server_key_pem.data(), static_cast<int>(tls->server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the local copies and
    // BIOs are freed whether or not loading succeeded.
    const bool ok = cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(impl_->tls, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(impl_->tls, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    // If this throws, impl_ is destroyed as a constructed member, and that frees the context.
    if (!ok) throw std::runtime_error("test server: bad TLS identity");
  }
  // The listener is bound to port 0, so port_of() reads back the port actually assigned. The
  // acceptor starts last, after listener_ and port_ are set.
  listener_ = tcp_listener(64);
  port_ = port_of(listener_.get());
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  // Shutting down the listener wakes the blocked accept4, so the acceptor can be joined before the
  // workers.
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard guard(mutex_);
    // Shutting down each open socket wakes workers blocked in recv or poll. Workers are joined
    // outside the lock because each one takes mutex_ while finishing.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls != nullptr ? "https" : "http", port_, path);
}

std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

void TestServer::accept_loop() {
  while (!stopping_) {
    // EINTR and ECONNABORTED are retried; any other failure, such as the one that follows the
    // listener's shutdown, ends the loop.
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard guard(mutex_);
    // stopping_ is checked again under the lock, so no worker is started once shutdown has begun.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  // The loop records a new peak: with 3 active and a stored maximum of 2, the exchange stores 3. A
  // failed exchange reloads seen, and the loop stops once the stored value is at least now.
  const int now = ++active_;
  int seen = max_active_.load();
  while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
  }
  SSL* ssl = nullptr;
  bool ready = true;
  if (impl_->tls != nullptr) {
    ssl = SSL_new(impl_->tls);
    SSL_set_fd(ssl, fd);
    // After a failed handshake, nothing is read, but the socket is still cleaned up below.
    ready = SSL_accept(ssl) == 1;  // fails when the client refuses our certificate
  }
  SocketConnection connection(fd, ssl, stopping_);
  if (ready) {
    if (const auto head = connection.read_head()) {
      if (const auto request = parse_head(*head)) {
        {
          // The request is recorded before the handler runs, so requests() shows it even while a
          // handler is still stalling.
          std::lock_guard guard(mutex_);
          requests_.push_back(*request);
        }
        handler_(*request, connection);
      }
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  --active_;
  // The descriptor is removed and closed under the lock, so the destructor never shuts down a
  // closed descriptor whose number may have been reused.
  std::lock_guard guard(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void serve_content(const TestRequest& request, TestConnection& connection,
                   std::string_view content) {
  const auto start = request.range_start();
  if (!start) {
    connection.respond(200, {}, content);
    return;
  }
  if (*start >= content.size()) {
    connection.respond(416, {{"Content-Range", fmt::format("bytes */{}", content.size())}}, "");
    return;
  }
  connection.respond(206,
                     {{"Content-Range",
                       fmt::format("bytes {}-{}/{}", *start, content.size() - 1, content.size())}},
                     content.substr(*start));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Each of the 32 digest bytes becomes two hex digits, giving 64 characters.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::vector<std::pair<std::string, TestHandler>> unfinished_downloads(
    const std::string& content, std::size_t head_bytes, std::chrono::milliseconds hold) {
  // The head announces the full Content-Length but sends only the first head_bytes, so a client
  // keeps waiting for more. substr clamps a head_bytes larger than the content.
  const auto head = [content, head_bytes](TestConnection& connection) {
    return connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                       content.size(), content.substr(0, head_bytes)));
  };
  return {
      {"stalled",
       [head, hold](const TestRequest&, TestConnection& connection) {
         if (head(connection)) connection.wait_for_close(hold);
       }},
      {"trickling",
       [head, content, head_bytes](const TestRequest&, TestConnection& connection) {
         if (!head(connection)) return;
         // Each remaining byte takes 20 ms, so 1000 bytes last about 20 s. A failed send, meaning
         // the client left, ends the handler early.
         for (std::size_t at = head_bytes; at < content.size(); ++at) {
           if (!connection.send(std::string_view(content).substr(at, 1))) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       }},
  };
}

}  // namespace nuvex::test_support
