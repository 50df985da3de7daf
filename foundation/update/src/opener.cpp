#include <nuvex/update/opener.hpp>

#include "spawn.hpp"

namespace nuvex::update {
namespace {

// xdg-open for addresses; the file manager's D-Bus interface for files, else their folder.
class DesktopOpener : public Opener {
 public:
  Expected<void, std::string> open_url(const std::string& url) override {
    return detail::spawn_detached({"xdg-open", url});
  }

  Expected<void, std::string> show_item(const std::filesystem::path& absolute_path) override {
    const std::string folder = absolute_path.parent_path().string();
    // The URI is percent-encoded, so it holds no quote that could end the GVariant text.
    const std::vector<std::string> call{"gdbus",
                                        "call",
                                        "--session",
                                        "--timeout",
                                        "10",
                                        "--dest",
                                        "org.freedesktop.FileManager1",
                                        "--object-path",
                                        "/org/freedesktop/FileManager1",
                                        "--method",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "['" + file_uri(absolute_path) + "']",
                                        "''"};
    // Without gdbus, or when the call fails, the folder is opened instead.
    return detail::spawn_detached(call, {"xdg-open", folder});
  }
};

}  // namespace

std::shared_ptr<Opener> desktop_opener() {
  static const std::shared_ptr<Opener> opener = std::make_shared<DesktopOpener>();
  return opener;
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : absolute_path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      uri += digits[byte >> 4];
      uri += digits[byte & 0x0F];
    }
  }
  return uri;
}

}  // namespace nuvex::update
