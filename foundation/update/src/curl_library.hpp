#pragma once
// libcurl, brought in the first time the updater makes a request rather than when the program
// starts: its library and the thirty it depends on cost the dynamic loader tens of
// milliseconds, and only the updater uses them. The HTTP client calls libcurl through the
// table below and nowhere else. The types and constants still come from <curl/curl.h>.

#include <curl/curl.h>

#include <string>

#include <nuvex/base/expected.hpp>

namespace nuvex::update {

/// The libcurl functions the HTTP client uses, resolved from the loaded library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
};

/// The file name of the installed libcurl (the OpenSSL build, ABI 4).
inline constexpr const char* curl_library_file = "libcurl.so.4";

/// Oldest libcurl with every option the client sets (the protocol lists by name came in 7.85).
inline constexpr unsigned curl_oldest_version = 0x075500;

/// Opens `file` with the dynamic loader, resolves every function of CurlLibrary and checks the
/// version. The library stays loaded for the rest of the process. Does not initialise it.
Expected<CurlLibrary, std::string> load_curl_library(const char* file);

/// The installed libcurl, loaded and globally initialised on the first call (thread-safe); later
/// calls answer the same table, or the same error: why the library cannot be used.
Expected<const CurlLibrary*, std::string> curl_library();

}  // namespace nuvex::update
