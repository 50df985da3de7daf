// Serving the page: the app's scheme answered from the embedded assets, every file with the
// app's content policy.
#include "rules.hpp"
#include "window_parts.hpp"

#include <nuvex/log/log.hpp>

#include <libsoup/soup.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::shell::detail {

namespace {

// Every answer, errors included, carries the same content policy, no-sniff, no-referrer and
// no-store headers, so a 404 page gets no looser rules than a served file.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             std::string_view mime, std::vector<std::uint8_t> body) {
  // The body moves to the heap and is handed to GBytes without a copy. Its free function deletes
  // the vector when the last reference to the bytes goes, and the memory stream keeps them alive
  // after this function returns.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const GObjectPtr<WebKitURISchemeResponse> owned_response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  WebKitURISchemeResponse* response = owned_response.get();
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy(content_security_policy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's reference; the stream still holds the bytes.
  g_bytes_unref(bytes);
}

std::vector<std::uint8_t> text_body(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const Shell& shell = *static_cast<const Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", text_body("not found"));
    return;
  }
  auto served = shell.context.assets->resolve(path ? path : "/");
  if (!served) {
    // Only not_found is a plain 404; any other AssetError means the embedded data did not read
    // back, so it is logged and answered with 500.
    if (served.error() == AssetError::not_found) {
      respond(request, 404, "Not Found", "text/plain; charset=utf-8", text_body("not found"));
    } else {
      NUVEX_ERROR(log_target, "embedded file is corrupt",
                  nuvex::log::text("path", path ? path : "/"));
      respond(request, 500, "Internal Server Error", "text/plain; charset=utf-8",
              text_body("corrupt"));
    }
    return;
  }
  // The resolved bytes move into the body without a copy.
  respond(request, 200, "OK", served->mime, std::move(served->bytes));
}

}  // namespace nuvex::shell::detail
