#pragma once
// The one HTTP(S) client of the updater, over libcurl (loaded at the first request): a new
// handle per request, no proxy, HTTP/1.1, http and https only, redirects followed here (at most
// 5, never from https to http), a connect time-out and a time-out on the gap between two reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nuvex/base/expected.hpp>

namespace nuvex::update {

/// The root certificates a client trusts, as PEM text. Shared read-only between requests.
class TrustRoots {
 public:
  /// The fixed list of public roots built into the program (built once, on first use).
  static std::shared_ptr<const TrustRoots> builtin();
  /// Roots from PEM text (tests pass a test CA here).
  static std::shared_ptr<const TrustRoots> from_pem(std::string pem);

  /// The PEM text.
  std::string_view pem() const { return pem_; }

 private:
  explicit TrustRoots(std::string pem) : pem_(std::move(pem)) {}
  std::string pem_;
};

/// Settings of one client.
struct HttpClientConfig {
  std::chrono::milliseconds connect_timeout{0};
  /// Longest gap between two reads from the connection once the request is under way;
  /// zero means no limit.
  std::chrono::milliseconds read_timeout{0};
  std::shared_ptr<const TrustRoots> trust;
  unsigned max_redirects = 5;
  /// Once a stop is asked for through it, a request under way ends at once and a later one
  /// fails before connecting, both with transfer_cancelled_text. The default never stops.
  std::stop_token stop;
};

/// The failure text of a request ended by its client's stop token.
inline constexpr std::string_view transfer_cancelled_text = "transfer cancelled";

/// The update check's client: 8 s to connect, 15 s per read, the built-in roots.
HttpClientConfig check_client_config();
/// The download's client: 15 s to connect, 60 s per read, the built-in roots.
HttpClientConfig download_client_config();

/// One GET request.
struct HttpRequest {
  std::string url;
  /// Extra header lines, "Name: value".
  std::vector<std::string> headers;
  /// The User-Agent to send; none sends no User-Agent.
  std::optional<std::string> user_agent;
};

/// Status and headers of the final response (after redirects).
struct HttpHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  /// The first header of that name (case-insensitive), its value without surrounding blanks.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Receives the final response as it streams in.
class HttpBodySink {
 public:
  /// What to do after the head.
  enum class Next : std::uint8_t { read_body, stop };

  virtual ~HttpBodySink() = default;
  /// Called once with the final response's head; an error stops the transfer with it.
  virtual Expected<Next, std::string> on_head(const HttpHead& head) = 0;
  /// Called for each chunk of the body (at most 64 KiB); an error stops the transfer with it.
  virtual Expected<void, std::string> on_body(std::span<const char> chunk) = 0;
};

/// Why a request did not complete.
struct HttpFailure {
  enum class Stage : std::uint8_t {
    no_response,  // no final response head: connect, TLS, time-out, redirects, bad address
    body,         // the head arrived, reading the body failed
    sink,         // the sink refused (its own text)
  };
  Stage stage;
  std::string text;
};

/// Sends the request and streams the final response into the sink. Blocking.
Expected<HttpHead, HttpFailure> http_stream(const HttpRequest& request,
                                            const HttpClientConfig& config, HttpBodySink& sink);

/// A response read whole as text.
struct HttpTextResponse {
  std::uint16_t status = 0;
  std::string body;
};

/// Largest body read as text; a longer one counts as empty.
inline constexpr std::size_t max_text_body = std::size_t{10} * 1024 * 1024;

/// GET with the body read as text: invalid UTF-8 replaced by U+FFFD; a body over
/// max_text_body, or one whose reading failed, is the empty text. The error is the client's
/// text when no response arrived, or when a stop ended the request.
Expected<HttpTextResponse, std::string> http_get_text(const HttpRequest& request,
                                                      const HttpClientConfig& config);

}  // namespace nuvex::update
