/*
 * Loads libcurl at run time with the dynamic loader, resolves each function the HTTP client needs
 * into a CurlLibrary table, and refuses a library older than curl_oldest_version. curl_library
 * keeps the result of loading and curl_global_init in a function-local static. The first caller
 * pays the cost, and later callers share the same table or the same error text, with no retry.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace nuvex::update {
namespace {

// Looks `name` up in `handle`; false when the library lacks it.
template <class Function>
bool resolve(void* handle, const char* name, Function*& slot) {
  // dlsym gives null for a missing name; the slot is written either way, and the return value
  // tells which case happened.
  void* symbol = ::dlsym(handle, name);
  slot = reinterpret_cast<Function*>(symbol);
  return symbol != nullptr;
}

}  // namespace

Expected<CurlLibrary, std::string> load_curl_library(const char* file) {
  // Never closed: curl_global_init leaves state behind that only a loaded library may own.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds every symbol at load time, so a library with unresolved dependencies fails here
  // with the loader's text; dlerror may give null.
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return unexpected(fmt::format("the HTTP library {} cannot be loaded: {}", file,
                                  why != nullptr ? why : "unknown reason"));
  }
  CurlLibrary library;
  // need records only the first missing name and skips every lookup after it; if curl_url is
  // absent, the error names curl_url, and the later slots stay null.
  const char* missing = nullptr;
  const auto need = [&](const char* name, auto*& slot) {
    if (missing == nullptr && !resolve(handle, name, slot)) missing = name;
  };
  need("curl_global_init", library.global_init);
  need("curl_version_info", library.version_info);
  need("curl_easy_init", library.easy_init);
  need("curl_easy_cleanup", library.easy_cleanup);
  need("curl_easy_setopt", library.easy_setopt);
  need("curl_easy_getinfo", library.easy_getinfo);
  need("curl_easy_strerror", library.easy_strerror);
  need("curl_slist_append", library.slist_append);
  need("curl_slist_free_all", library.slist_free_all);
  need("curl_url", library.url);
  need("curl_url_cleanup", library.url_cleanup);
  need("curl_url_set", library.url_set);
  need("curl_url_strerror", library.url_strerror);
  need("curl_multi_init", library.multi_init);
  need("curl_multi_cleanup", library.multi_cleanup);
  need("curl_multi_add_handle", library.multi_add_handle);
  need("curl_multi_remove_handle", library.multi_remove_handle);
  need("curl_multi_perform", library.multi_perform);
  need("curl_multi_poll", library.multi_poll);
  need("curl_multi_wakeup", library.multi_wakeup);
  need("curl_multi_info_read", library.multi_info_read);
  if (missing != nullptr) {
    return unexpected(fmt::format("the HTTP library {} lacks {}", file, missing));
  }
  // An older library would ignore the options it does not know, the protocol limits among them.
  const curl_version_info_data* version = library.version_info(CURLVERSION_NOW);
  // version_num packs major, minor and patch one byte each, so 7.85.0 is 0x075500; a library that
  // gives no version info is refused as well.
  if (version == nullptr || version->version_num < curl_oldest_version) {
    return unexpected(fmt::format("the HTTP library {} is version {}; 7.85.0 or newer is needed",
                                  file, version != nullptr ? version->version : "unknown"));
  }
  return library;
}

Expected<const CurlLibrary*, std::string> curl_library() {
  // A function-local static is initialised once even under concurrent first calls, so global_init
  // runs at most once and only after a successful load; an init failure is kept like a load
  // failure.
  static const Expected<CurlLibrary, std::string> loaded = [] {
    auto library = load_curl_library(curl_library_file);
    if (library) {
      if (const CURLcode rc = library->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return Expected<CurlLibrary, std::string>(unexpected(
            fmt::format("the HTTP library cannot start: {}", library->easy_strerror(rc))));
      }
    }
    return library;
  }();
  if (!loaded) return unexpected(loaded.error());
  // The pointer refers to the static table, which lives until the process ends.
  return &*loaded;
}

}  // namespace nuvex::update
