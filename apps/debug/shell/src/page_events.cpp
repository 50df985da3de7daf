// Events into the page: each delivery one call of the page's dispatch function.
#include "window_parts.hpp"

#include <nuvex/log/log.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nuvex::shell::detail {

namespace {

// The one function events enter the page by; the delivery's JSON text is its argument.
constexpr const char* dispatch_body =
    "if (typeof window.__nuvexDispatch === 'function') window.__nuvexDispatch(delivery);";

struct EventDone {
  std::function<void()> taken;
};

void on_event_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventDone> done(static_cast<EventDone*>(data));
  GError* error = nullptr;
  const GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error));
  if (error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      NUVEX_DEBUG(log_target, "event not delivered", nuvex::log::err("error", error->message));
    }
    g_error_free(error);
  }
  done->taken();
}

// `text` as a string value, neither copied nor read again: its writer guarantees UTF-8 with no
// NUL inside (see EventEmitter), where g_variant_new_string would check and copy every byte.
GVariant* trusted_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// The events of one delivery as one JSON array, in order: [name, 1 when its byte lists are
// base64 else 0, payload] each. Names need no escaping (see is_valid_event_name); payloads are
// JSON already.
std::string delivery_text(const std::vector<PageEvent>& events) {
  std::size_t size = 2;
  for (const PageEvent& event : events) size += event.name.size() + event.payload_json.size() + 8;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const PageEvent& event : events) {
    if (text.size() > 1) text += ',';
    text += "[\"";
    text += event.name;
    text += event.base64_bytes ? "\",1," : "\",0,";
    text += event.payload_json;
    text += ']';
  }
  text += ']';
  return text;
}

}  // namespace

void deliver_events(Shell& shell, std::vector<PageEvent> events, std::function<void()> taken) {
  if (!page_is_app(shell) ||
      !config::is_granted(shell.context.window.label, config::ShellService::event_listen)) {
    taken();
    return;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "delivery", trusted_string(delivery_text(events)));
  events.clear();
  // The view only reads the arguments and never takes the floating reference, so a floating
  // value handed to it was never freed: the program grew by every payload it delivered.
  // Owned here and released once the call has read them.
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(shell.view, dispatch_body, -1, values, nullptr,
                                                 nullptr, shell.cancellable.get(), on_event_done,
                                                 new EventDone{std::move(taken)});
  g_variant_unref(values);
}

}  // namespace nuvex::shell::detail
