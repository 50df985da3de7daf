#include <nuvex/update/http.hpp>

#include <algorithm>
#include <stop_token>

#include <fmt/format.h>

#include <nuvex/base/decimal.hpp>
#include <nuvex/base/utf8.hpp>

#include "curl_library.hpp"

namespace nuvex::update {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long body_chunk_size = 64L * 1024;

struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
struct UrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string scheme_of(std::string_view url) {
  const std::size_t end = url.find("://");
  std::string scheme(url.substr(0, end == std::string_view::npos ? 0 : end));
  for (char& c : scheme) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return scheme;
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address must parse as an absolute http or https URL (no scheme is guessed).
Expected<void, std::string> check_address(const CurlLibrary& curl, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl.url(), UrlDeleter{&curl});
  if (!parsed) return unexpected(std::string("out of memory"));
  if (const CURLUcode rc = curl.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return unexpected(fmt::format("malformed address {:?}: {}", url, curl.url_strerror(rc)));
  }
  const std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https") {
    return unexpected(fmt::format("address {:?} is not http or https", url));
  }
  return {};
}

// What one request/response exchange (one hop of a redirect chain) has seen so far.
struct Hop {
  HttpBodySink* sink = nullptr;
  std::chrono::milliseconds read_timeout{0};
  bool sent = false;  // connected, the request is under way: the read time-out applies
  Clock::time_point last_read{};
  HttpHead head;
  bool has_location = false;
  bool redirect = false;        // a redirect response: not handed to the sink
  bool head_delivered = false;  // the final head went to the sink
  bool stopped = false;         // the sink wanted no body
  std::optional<std::string> sink_error;
  std::optional<std::string> timeout_error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  hop.last_read = Clock::now();
  if (hop.head_delivered || hop.redirect) return length;  // trailers, or a redirect's rest
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    const auto code = space == std::string_view::npos
                          ? std::nullopt
                          : base::parse_decimal(line.substr(space + 1, 3));
    hop.head = HttpHead{};
    hop.head.status = static_cast<std::uint16_t>(code.value_or(0));
    hop.has_location = false;
    return length;
  }
  if (line.empty()) {  // the end of one header block
    const std::uint16_t status = hop.head.status;
    if (status >= 100 && status < 200) return length;  // interim answer, the real one follows
    if (is_redirect_status(status) && hop.has_location) {
      hop.redirect = true;
      return length;
    }
    hop.head_delivered = true;
    auto next = hop.sink->on_head(hop.head);
    if (!next) {
      hop.sink_error = std::move(next.error());
      return 0;
    }
    if (*next == HttpBodySink::Next::stop) {
      hop.stopped = true;
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.head.headers.empty()) {
    auto& value = hop.head.headers.back().second;  // a folded continuation line
    value += ' ';
    value += trim_blanks(line);
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = line.substr(0, colon);
  hop.head.headers.emplace_back(std::string(name),
                                std::string(trim_blanks(line.substr(colon + 1))));
  if (iequals(name, "Location")) hop.has_location = true;
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  hop.last_read = Clock::now();
  if (!hop.head_delivered) return length;  // the body of a redirect is dropped
  if (auto written = hop.sink->on_body(std::span<const char>(data, length)); !written) {
    hop.sink_error = std::move(written.error());
    return 0;
  }
  return length;
}

// libcurl has no time-out for the gap between reads; its progress callback, called at least
// about once a second, measures it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.sent || hop.read_timeout.count() == 0)
    return 0;  // connecting: the connect time-out applies
  if (Clock::now() - hop.last_read > hop.read_timeout) {
    hop.timeout_error =
        fmt::format("Operation timed out: nothing received for {} ms", hop.read_timeout.count());
    return 1;
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) {
  auto& hop = *static_cast<Hop*>(user);
  hop.sent = true;
  hop.last_read = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::string failure_text(const CurlLibrary& curl, CURLcode rc, const char* error_buffer,
                         const Hop& hop) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && hop.timeout_error) return *hop.timeout_error;
  if (error_buffer[0] != '\0') return error_buffer;
  return curl.easy_strerror(rc);
}

Unexpected<HttpFailure> fail(HttpFailure::Stage stage, std::string text) {
  return unexpected(HttpFailure{stage, std::move(text)});
}

// The longest libcurl waits between two looks at a transfer whose sockets stay quiet; it also
// paces the progress callback that measures the read time-out.
constexpr int kPollMillis = 1000;

// Runs one exchange of `easy` through `multi` to its end. A stop asked for through `stop` wakes
// the wait at once and ends the exchange (`cancelled` is then set), so a stalled or trickling
// server cannot hold the caller.
CURLcode perform(const CurlLibrary& curl, CURLM* multi, CURL* easy, const std::stop_token& stop,
                 bool& cancelled) {
  if (curl.multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(stop, [&curl, multi] { curl.multi_wakeup(multi); });
    for (;;) {
      if (stop.stop_requested()) {
        cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl.multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_RECV_ERROR;  // unless libcurl reports how the transfer ended
        while (CURLMsg* message = curl.multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
        }
        break;
      }
      if (curl.multi_poll(multi, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }
  curl.multi_remove_handle(multi, easy);
  return result;
}

// Sets everything that stays the same for every hop of one request.
void configure(const CurlLibrary& curl, CURL* handle, const HttpRequest& request,
               const HttpClientConfig& config, curl_slist* headers, const TrustRoots& trust,
               Hop* hop, char* error_buffer) {
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see http_stream
  curl.easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy and "*" for no-proxy: environment variables cannot bring a proxy in.
  curl.easy_setopt(handle, CURLOPT_PROXY, "");
  curl.easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config.connect_timeout.count()));
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
  curl.easy_setopt(handle, CURLOPT_BUFFERSIZE, body_chunk_size);
  // Only the given roots: no CA file or folder of the system (nor SSL_CERT_FILE/SSL_CERT_DIR).
  curl.easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl.easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_blob roots{const_cast<char*>(trust.pem().data()), trust.pem().size(), CURL_BLOB_COPY};
  curl.easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.user_agent) curl.easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent->c_str());
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, hop);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, hop);
  curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl.easy_setopt(handle, CURLOPT_XFERINFODATA, hop);
  curl.easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_connected);
  curl.easy_setopt(handle, CURLOPT_PREREQDATA, hop);
}

// Collects a text body up to the limit.
class TextSink : public HttpBodySink {
 public:
  Expected<Next, std::string> on_head(const HttpHead& head) override {
    status_ = head.status;
    return Next::read_body;
  }
  Expected<void, std::string> on_body(std::span<const char> chunk) override {
    if (chunk.size() > max_text_body - body_.size()) {
      too_large_ = true;
      return unexpected(std::string("body too large"));
    }
    body_.append(chunk.data(), chunk.size());
    return {};
  }

  std::uint16_t status_ = 0;
  std::string body_;
  bool too_large_ = false;
};

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Expected<HttpHead, HttpFailure> http_stream(const HttpRequest& request,
                                            const HttpClientConfig& config, HttpBodySink& sink) {
  using Stage = HttpFailure::Stage;
  const auto loaded = curl_library();
  if (!loaded) return fail(Stage::no_response, loaded.error());
  const CurlLibrary& curl = **loaded;
  if (auto checked = check_address(curl, request.url); !checked) {
    return fail(Stage::no_response, std::move(checked.error()));
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init(), MultiDeleter{&curl});
  if (!easy || !multi) return fail(Stage::no_response, "cannot create an HTTP handle");
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&curl});
  for (const auto& line : request.headers) {
    // The grown list holds the old one; a failed append leaves the old one as it was.
    curl_slist* list = headers.release();
    curl_slist* grown = curl.slist_append(list, line.c_str());
    headers.reset(grown != nullptr ? grown : list);
    if (grown == nullptr) return fail(Stage::no_response, "out of memory");
  }
  const auto trust = config.trust ? config.trust : TrustRoots::builtin();
  Hop hop;
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure(curl, easy.get(), request, config, headers.get(), *trust, &hop, error_buffer);

  // Redirects are followed here rather than by libcurl, so that each hop is checked: a chain
  // that starts on https stays on https (the manifest carries the only digest).
  const bool started_on_https = scheme_of(request.url) == "https";
  std::string url = request.url;
  for (unsigned redirects = 0;; ++redirects) {
    hop = Hop{};
    hop.sink = &sink;
    hop.read_timeout = config.read_timeout;
    error_buffer[0] = '\0';
    curl.easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    bool cancelled = false;
    const CURLcode rc = perform(curl, multi.get(), easy.get(), config.stop, cancelled);

    if (cancelled) {
      return fail(hop.head_delivered ? Stage::body : Stage::no_response,
                  std::string(transfer_cancelled_text));
    }
    if (hop.sink_error) return fail(Stage::sink, std::move(*hop.sink_error));
    if (hop.head_delivered) {
      if (rc == CURLE_OK || hop.stopped) return std::move(hop.head);
      return fail(Stage::body, failure_text(curl, rc, error_buffer, hop));
    }
    if (rc != CURLE_OK) return fail(Stage::no_response, failure_text(curl, rc, error_buffer, hop));
    if (!hop.redirect) return fail(Stage::no_response, "the server sent no response head");

    char* location = nullptr;
    curl.easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return fail(Stage::no_response, "redirect without a usable Location");
    if (redirects + 1 > config.max_redirects) {
      return fail(Stage::no_response,
                  fmt::format("too many redirects: more than {} followed", config.max_redirects));
    }
    const std::string next = location;
    const std::string scheme = scheme_of(next);
    if (scheme != "http" && scheme != "https") {
      return fail(Stage::no_response,
                  fmt::format("redirect to {:?} refused: not http or https", next));
    }
    if (started_on_https && scheme != "https") {
      return fail(Stage::no_response,
                  fmt::format("redirect from https to http refused: {:?}", next));
    }
    url = next;
  }
}

Expected<HttpTextResponse, std::string> http_get_text(const HttpRequest& request,
                                                      const HttpClientConfig& config) {
  TextSink sink;
  auto head = http_stream(request, config, sink);
  if (head) return HttpTextResponse{head->status, base::utf8_lossy(sink.body_)};
  if (head.error().stage == HttpFailure::Stage::no_response || config.stop.stop_requested()) {
    return unexpected(std::move(head.error().text));
  }
  // The head arrived but the body could not be read whole (or was too long): empty text.
  return HttpTextResponse{sink.status_, std::string()};
}

}  // namespace nuvex::update
