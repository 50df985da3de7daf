// Loaded into the web process: takes the shell's event deliveries, whose byte lists come as one
// block of raw bytes beside the JSON text, and hands both to the page's dispatch function at
// once. The bytes reach the page as one Uint8Array without being written as text, parsed back or
// copied through a script string on the way.
//
// A delivery is one user message named "nuvex.events" whose parameter is one byte array: the
// JSON text's length (4 bytes, little-endian), the JSON text, then the bytes. The reply goes
// back once the page has run its listeners, which is when the shell sends the next delivery.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kMessage = "nuvex.events";
constexpr std::string_view kAppOrigin = "nuvex://localhost/";

// The array a delivery's bytes are copied into, kept from one delivery to the next: the page
// copies each byte list out of it (bridge.js) and keeps none of it, so one array serves every
// delivery instead of a fresh one, zeroed and paged in, for each. It belongs to one page's
// script context; a page loaded again has a context of its own.
struct KeptBlock {
  JSCContext* context = nullptr;
  JSCValue* array = nullptr;
};

// The shell's deliveries hold at most this many bytes, save one with a single larger event,
// which gets an array of its own.
constexpr gsize kKeptBlockBytes = gsize{256} * 1024;
constexpr const char* kKeptBlockKey = "nuvex-kept-block";

void forget(KeptBlock& kept) {
  g_clear_object(&kept.array);
  g_clear_object(&kept.context);
}

// A Uint8Array of `size` bytes in `context` to copy a delivery's bytes into: a view of the
// page's kept array when they fit it.
JSCValue* block_for(WebKitWebPage* page, JSCContext* context, gsize size) {
  if (size > kKeptBlockBytes)
    return jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  auto* kept = static_cast<KeptBlock*>(g_object_get_data(G_OBJECT(page), kKeptBlockKey));
  if (kept == nullptr) {
    kept = new KeptBlock;
    g_object_set_data_full(G_OBJECT(page), kKeptBlockKey, kept, [](gpointer data) {
      auto* block = static_cast<KeptBlock*>(data);
      forget(*block);
      delete block;
    });
  }
  if (kept->context != context) {
    forget(*kept);
    kept->context = JSC_CONTEXT(g_object_ref(context));
    kept->array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, kKeptBlockBytes);
  }
  JSCValue* buffer = jsc_value_typed_array_get_buffer(kept->array);
  JSCValue* view = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0,
                                                         static_cast<gssize>(size));
  g_object_unref(buffer);
  return view;
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kAppOrigin);
}

bool shows_app_page(WebKitWebPage* page) { return is_app_uri(webkit_web_page_get_uri(page)); }

// Deprecated for frames of other processes; the app's page is one frame, always in this one.
WebKitFrame* main_frame(WebKitWebPage* page) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  return webkit_web_page_get_main_frame(page);
#pragma clang diagnostic pop
}

// Runs the page's dispatch function with the delivery's text and its bytes; false when the
// message is malformed or the page has no dispatch function (yet).
bool dispatch(WebKitWebPage* page, GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING))
    return false;
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(parameters, &size, sizeof(std::uint8_t)));
  if (size < 4) return false;
  const std::uint32_t text_size = std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) |
                                  (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
  if (text_size > size - 4) return false;
  const std::uint8_t* text = data + 4;
  const std::uint8_t* bytes = text + text_size;
  const gsize bytes_size = size - 4 - text_size;

  JSCContext* context = webkit_frame_get_js_context(main_frame(page));
  if (context == nullptr) return false;
  bool done = false;
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* function = jsc_value_object_get_property(global, "__nuvexDispatch");
  if (jsc_value_is_function(function)) {
    GBytes* text_bytes = g_bytes_new_static(text, text_size);
    JSCValue* text_value = jsc_value_new_string_from_bytes(context, text_bytes);
    // Copied: a block over the message's own memory would be an external buffer, which the
    // web process forbids.
    JSCValue* block = block_for(page, context, bytes_size);
    if (bytes_size != 0) {
      gsize length = 0;
      std::memcpy(jsc_value_typed_array_get_data(block, &length), bytes, bytes_size);
    }
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, text_value, JSC_TYPE_VALUE,
                                               block, G_TYPE_NONE);
    g_clear_object(&result);
    g_object_unref(block);
    g_object_unref(text_value);
    g_bytes_unref(text_bytes);
    done = true;
  }
  g_object_unref(function);
  g_object_unref(global);
  g_object_unref(context);
  return done;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kMessage) return FALSE;
  const bool taken =
      shows_app_page(page) && dispatch(page, webkit_user_message_get_parameters(message));
  webkit_user_message_send_reply(
      message, webkit_user_message_new(taken ? "nuvex.taken" : "nuvex.refused", nullptr));
  return TRUE;
}

// The first script a web process runs pays for starting its script engine, about 20 ms here.
// The app's page first waits for its HTML from the shell, so the engine is started during that
// wait: once per process, in a script world of its own that the page never sees.
bool engine_started = false;

gboolean start_script_engine(gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  WebKitScriptWorld* world = webkit_script_world_new();
  JSCContext* context = webkit_frame_get_js_context_for_script_world(main_frame(page), world);
  if (context != nullptr) {
    JSCValue* result = jsc_context_evaluate(context, "0", -1);
    g_clear_object(&result);
    g_object_unref(context);
  }
  g_object_unref(world);
  g_object_unref(page);
  return G_SOURCE_REMOVE;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  if (!engine_started && is_app_uri(webkit_uri_request_get_uri(request))) {
    engine_started = true;
    // Runs once the request has gone out, while its answer is on the way.
    g_idle_add(start_script_engine, g_object_ref(page));
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
