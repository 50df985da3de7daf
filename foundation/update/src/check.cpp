/*
 * Checks for an update by validating the channel and product, building the manifest address from
 * the site, product and channel, fetching it with http_get_text, and turning the status and body
 * into an UpdateOutcome. Bodies of non-200 answers are scanned by CodeReader, a SAX handler, for a
 * top-level "code", which chooses between NoRelease and the Invalid texts. A 200 body is read as a
 * manifest, and its version is compared with the running one. Every outcome that the configured
 * check_for_update returns goes through logged.
 */
#include <nuvex/update/check.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <nuvex/log/log.hpp>
#include <nuvex/update/version.hpp>

#ifndef NUVEX_UPDATE_BASE_URL
#error "NUVEX_UPDATE_BASE_URL must name the release site"
#endif

namespace nuvex::update {
namespace {

// Only these two channels pass; any other text, the empty one included, is Invalid before any
// request is made.
bool valid_channel(std::string_view channel) { return channel == "stable" || channel == "beta"; }

// The product must be 1 to 64 bytes of '-', digits or lower-case letters, so only these bytes
// reach the URL path built below; "nuvex-app" passes, while "Nuvex" fails on the 'N'.
bool valid_product(std::string_view product) {
  if (product.empty() || product.size() > 64) return false;
  for (const char c : product) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Finds a non-negative integer "code" at the top of a JSON object body, reading it by SAX
// so that no document is built.
class CodeReader {
 public:
  using Json = nlohmann::json;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  // nlohmann reports non-negative integers through number_unsigned, so the integers that arrive
  // here are negative; like every other non-code value, they clear an earlier code.
  bool number_integer(std::int64_t) { return value(); }
  bool number_unsigned(std::uint64_t number) { return value(number); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  // A container as the value of "code" calls value() before depth_ rises, which clears the code.
  // Keys inside it are at depth 2 and never match: in {"code":{"code":1}} the code is none.
  bool start_object(std::size_t) {
    if (depth_ == 0) is_object_ = true;
    value();
    ++depth_;
    return true;
  }
  // Each key resets the flag, so only the value that directly follows a top-level "code" key is
  // taken.
  bool key(std::string& key) {
    key_is_code_ = depth_ == 1 && key == "code";
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) {
    value();
    ++depth_;
    return true;
  }
  bool end_array() { return --depth_, true; }
  // Returning false makes sax_parse fail, so a malformed body gives no code even if one was read
  // before the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // A top-level array or scalar is not an object, so a body such as "[1]" gives none.
  std::optional<std::uint64_t> code() const { return is_object_ ? code_ : std::nullopt; }

 private:
  bool at_code() const { return depth_ == 1 && key_is_code_; }
  // A value at the code's place replaces an earlier code (the last key wins); only a
  // non-negative integer counts as a code.
  bool value(std::optional<std::uint64_t> number = std::nullopt) {
    if (at_code()) {
      code_ = number;
      key_is_code_ = false;
    }
    return true;
  }

  // depth_ counts the containers now open; the top-level object's keys are at depth 1.
  int depth_ = 0;
  bool is_object_ = false;
  bool key_is_code_ = false;
  std::optional<std::uint64_t> code_;
};

// For example, {"code":1002,"msg":"x"} gives 1002, while {"code":-1}, {"code":"1002"} and bodies
// that are not JSON give none.
std::optional<std::uint64_t> server_code(std::string_view body) {
  CodeReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return std::nullopt;
  return reader.code();
}

// Logs the outcome's debug form at info level and passes the outcome through unchanged.
UpdateOutcome logged(UpdateOutcome outcome) {
  NUVEX_INFO("nuvex_update::desktop", "升级检查完成",
             nuvex::log::display("state", debug_form(outcome)));
  return outcome;
}

}  // namespace

// Comes from the build macro; the #error above stops a build that lacks it.
std::string_view default_base() { return NUVEX_UPDATE_BASE_URL; }

UpdateOutcome check_for_update(const std::optional<std::string>& base, std::string_view product,
                               std::string_view channel, std::string_view current) {
  // Uses the production check settings, so this call cannot be stopped.
  return check_for_update(base, product, channel, current, check_client_config());
}

UpdateOutcome check_for_update(const std::optional<std::string>& base, std::string_view product,
                               std::string_view channel, std::string_view current,
                               const HttpClientConfig& config) {
  // Trailing slashes are trimmed after validation, so a site ending in "//" still gives exactly
  // one '/' before "upgrade".
  std::string_view site = base ? std::string_view(*base) : default_base();
  if (!valid_channel(channel)) return logged(Invalid{fmt::format("非法频道: {}", channel)});
  if (!valid_product(product)) return logged(Invalid{fmt::format("非法产品名: {}", product)});
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);

  HttpRequest request;
  // Product "nuvex" on channel "beta" gives "{site}/upgrade/nuvex-beta.json" and the User-Agent
  // "nuvex-update/nuvex".
  request.url = fmt::format("{}/upgrade/{}-{}.json", site, product, channel);
  request.user_agent = fmt::format("nuvex-update/{}", product);
  auto response = http_get_text(request, config);
  // An error status is still a response and goes to parse_check_response; only a missing response
  // or a stop ends here.
  if (!response) return logged(Invalid{fmt::format("网络失败: {}", response.error())});
  return logged(parse_check_response(response->status, response->body, current));
}

UpdateOutcome parse_check_response(std::uint16_t status, std::string_view body,
                                   std::string_view current) {
  // Codes: 1001 and 1002 get their own outcomes, another code is reported with its number, and no
  // readable code falls back to the status, as in "HTTP 404".
  if (status != 200) {
    const auto code = server_code(body);
    if (!code) return Invalid{fmt::format("HTTP {}", status)};
    if (*code == 1001) return Invalid{"清单名非法(频道或产品不符合词表)"};
    if (*code == 1002) return NoRelease{};
    return Invalid{fmt::format("服务端 code={}", *code)};
  }
  auto manifest = read_manifest(body);
  if (!manifest) return Invalid{fmt::format("manifest 解析失败: {}", manifest.error())};
  const auto release = parse_version(manifest->version);
  const auto running = parse_version(current);
  // An unreadable release version is never offered; an unreadable running version offers any
  // readable release. "1.2.10" is newer than "1.2.9" because the parts compare as numbers, and an
  // equal version is Latest.
  if (!release) return Latest{};
  if (!running || *release > *running) return Available{std::move(*manifest)};
  return Latest{};
}

}  // namespace nuvex::update
