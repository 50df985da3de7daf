// Events into the page: each delivery one message to the web process extension, or, where the
// extension is not loaded, one call of the page's dispatch function.
#include "delivery.hpp"
#include "memory_return.hpp"
#include "window_parts.hpp"

#include <nuvex/log/log.hpp>

#include <cstdint>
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

// `data` handed over without a copy: bytes that own it, with its closing NUL when `with_nul`.
GBytes* owned_bytes(std::string data, bool with_nul) {
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + (with_nul ? 1 : 0),
      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// `data` as a value of `type`, neither copied nor checked.
GVariant* trusted_value(const GVariantType* type, std::string data, bool with_nul) {
  GBytes* bytes = owned_bytes(std::move(data), with_nul);
  GVariant* value = g_variant_new_from_bytes(type, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// The delivery as the argument of one call of the page's dispatch function.
void call_dispatch(Shell& shell, const std::vector<PageEvent>& events,
                   std::function<void()> taken) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  // Not read again: its writer guarantees UTF-8 with no NUL inside (see EventEmitter), where
  // g_variant_new_string would check and copy every byte.
  g_variant_builder_add(&arguments, "{sv}", "delivery",
                        trusted_value(G_VARIANT_TYPE_STRING, script_delivery(events), true));
  // The view only reads the arguments and never takes the floating reference, so a floating
  // value handed to it was never freed: the program grew by every payload it delivered.
  // Owned here and released once the call has read them.
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(shell.view, dispatch_body, -1, values, nullptr,
                                                 nullptr, shell.cancellable.get(), on_event_done,
                                                 new EventDone{std::move(taken)});
  g_variant_unref(values);
}

// The message the extension takes (see extension_delivery).
WebKitUserMessage* extension_message(const std::vector<PageEvent>& events) {
  return webkit_user_message_new(
      extension_message_name,
      trusted_value(G_VARIANT_TYPE_BYTESTRING, extension_delivery(events), false));
}

// A delivery out with the extension; kept until it answers, so that one the extension did not
// take (it is not loaded) can go again by the script call.
struct ExtensionDelivery {
  Shell* shell;
  std::vector<PageEvent> events;
  std::function<void()> taken;
};

void on_extension_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ExtensionDelivery> sent(static_cast<ExtensionDelivery*>(data));
  GError* error = nullptr;
  const GObjectPtr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (error == nullptr) {
    if (sent->shell->event_route == EventRoute::extension_untried) {
      NUVEX_INFO(log_target, "events go through the page extension");
      sent->shell->event_route = EventRoute::extension;
    }
    sent->taken();
    return;
  }
  // Unhandled while the extension has taken no delivery: the web process runs without it, and
  // this delivery (and any other out with it) goes again by script call. Once it has taken some,
  // a failure of any kind drops that delivery only, as a script call's would.
  const bool unhandled =
      g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
  const bool not_loaded = unhandled && sent->shell->event_route != EventRoute::extension;
  if (!not_loaded && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    NUVEX_DEBUG(log_target, "event not delivered", nuvex::log::err("error", error->message));
  }
  g_error_free(error);
  if (!not_loaded) {
    sent->taken();
    return;
  }
  // The web process runs without the extension: from now on events go by the script call.
  NUVEX_INFO(log_target, "the page extension is not loaded; events go through script calls");
  sent->shell->event_route = EventRoute::script;
  call_dispatch(*sent->shell, sent->events, std::move(sent->taken));
}

}  // namespace

void deliver_events(Shell& shell, std::vector<PageEvent> events, std::function<void()> taken) {
  if (!page_is_app(shell) ||
      !config::is_granted(shell.context.window.label, config::ShellService::event_listen)) {
    taken();
    return;
  }
  std::size_t bytes = 0;
  for (const PageEvent& event : events) bytes += event.payload_json.size();
  note_delivered(bytes);
  if (shell.event_route == EventRoute::script) {
    call_dispatch(shell, events, std::move(taken));
    return;
  }
  WebKitUserMessage* message = extension_message(events);
  webkit_web_view_send_message_to_page(
      shell.view, message, shell.cancellable.get(), on_extension_done,
      new ExtensionDelivery{&shell, std::move(events), std::move(taken)});
}

}  // namespace nuvex::shell::detail
