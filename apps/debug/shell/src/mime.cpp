// Content types by file extension; shared by the asset packer and the shell.
#include <nuvex/shell/assets.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace nuvex::shell {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// Text types name their charset: the page's files are UTF-8, and module scripts must be
// served with a JavaScript type or the webview refuses to run them.
constexpr MimeEntry mime_table[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const MimeEntry& entry : mime_table) {
    if (entry.extension == extension) return entry.mime;
  }
  return "application/octet-stream";
}

}  // namespace nuvex::shell
