/*
 * The page's update commands are thin layers over the check, download and opener code.
 * update_check adds a stop token to the check settings. update_download resolves and creates the
 * download folder, reduces the file name, and then hands off to download_update. update_open and
 * update_reveal check their input before the opener runs and put a prefix on its errors, and
 * update_apply always refuses.
 */
#include <nuvex/update/commands.hpp>

#include <fmt/format.h>

#include <nuvex/base/path_text.hpp>
#include <nuvex/log/log.hpp>

namespace nuvex::update {
namespace {

bool is_web_address(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// The canonical form when the path exists, else its absolute form: never a relative text that
// a helper could read as an option.
std::filesystem::path absolute_form(std::string_view text) {
  const std::filesystem::path path(text);
  std::error_code error;
  // canonical needs the path to exist and resolves links; when it fails, the path is made absolute
  // without touching the disk.
  auto canonical = std::filesystem::canonical(path, error);
  if (!error) return canonical;
  // An empty text becomes ".", so it shows the working folder; lexically_normal then removes "."
  // and ".." parts.
  auto absolute =
      std::filesystem::absolute(path.empty() ? std::filesystem::path(".") : path, error);
  if (!error) return absolute.lexically_normal();
  // If the path is already absolute, operator/ keeps it whole; "a/b" becomes "/a/b".
  return std::filesystem::path("/") / path;  // no working folder: anchor at the root
}

}  // namespace

UpdateOutcome update_check(const std::optional<std::string>& base, std::string_view product,
                           std::string_view channel, std::string_view current,
                           std::stop_token stop) {
  // The check settings are copied and only the stop is replaced; the default token never stops.
  HttpClientConfig config = check_client_config();
  config.stop = std::move(stop);
  return check_for_update(base, product, channel, current, config);
}

UpdateOutcome check_task_failed() { return Invalid{"升级检查任务失败"}; }

Expected<std::string, std::string> update_download(std::string_view url, std::string_view sha256,
                                                   std::string_view filename,
                                                   std::optional<std::uint64_t> size,
                                                   const ProgressFn& progress,
                                                   const DownloadSetup& setup) {
  // A cache folder given in the setup is used as it is; otherwise the user's folder is resolved,
  // and its failure text gets a prefix.
  auto cache = setup.cache_folder
                   ? Expected<std::filesystem::path, std::string>(*setup.cache_folder)
                   : user_cache_folder();
  if (!cache) return unexpected(fmt::format("缓存目录不可用: {}", cache.error()));
  const std::filesystem::path folder = download_folder(*cache);
  std::error_code error;
  // create_directories reports no error when the folder already exists, so only a real failure
  // stops the download.
  std::filesystem::create_directories(folder, error);
  if (error) return unexpected(fmt::format("创建目录失败: {}", error.message()));
  // sanitize_file_name reduces the wished name to a base name, so the destination stays directly
  // inside the download folder.
  const std::filesystem::path destination = folder / sanitize_file_name(filename);
  NUVEX_INFO("nuvex_update::desktop", "开始下载更新包", nuvex::log::text("url", url),
             nuvex::log::text("dest", destination.string()));
  // The manifest's size, if any, goes in as manifest_size, and the client settings come from the
  // setup.
  return download_update(url, sha256, destination, progress, setup.http, size);
}

std::string download_task_failed(std::string_view runtime_text) {
  return fmt::format("下载任务失败: {}", runtime_text);
}

// The path is ignored; this always fails with the fixed text.
Expected<void, std::string> update_apply(std::string_view) {
  return unexpected(std::string(
      "一键更新目前仅 Windows 免安装版;macOS 请下载包解压覆盖旧 .app,Linux 双击 .deb 安装"));
}

// A fresh desktop opener is made for each call.
Expected<void, std::string> update_open(std::string_view url) {
  return update_open(url, *desktop_opener());
}

Expected<void, std::string> update_open(std::string_view url, Opener& opener) {
  // The address is checked before the opener is reached, and the opener's own failure text gets a
  // prefix.
  if (!is_web_address(url)) return unexpected(fmt::format("非法链接: {}", url));
  auto opened = opener.open_url(std::string(url));
  if (!opened) return unexpected(fmt::format("打开链接失败: {}", opened.error()));
  return {};
}

Expected<void, std::string> update_reveal(std::string_view path) {
  return update_reveal(path, *desktop_opener());
}

Expected<void, std::string> update_reveal(std::string_view path, Opener& opener) {
  // The system would cut the path at the NUL and show another file than the one named.
  if (base::path_holds_nul(path)) {
    return unexpected(fmt::format("打开目录失败: 路径含有 NUL 字节: {}", path));
  }
  // The opener always receives an absolute path, so no relative text reaches a helper's arguments.
  auto shown = opener.show_item(absolute_form(path));
  if (!shown) return unexpected(fmt::format("打开目录失败: {}", shown.error()));
  return {};
}

// A fixed key, the same for each call.
std::string_view update_platform() { return "linux"; }

}  // namespace nuvex::update
