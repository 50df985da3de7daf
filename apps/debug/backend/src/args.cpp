/*
 * Reads typed command arguments out of an nlohmann::json object and builds the error texts for bad
 * ones. ArgReader's getters each look the key up with find, turn a missing key into missing_key,
 * check the JSON kind and wrap any detail with invalid_args so that the key and command are named.
 * describe_json renders the offending value for those details: long strings are shortened by
 * cut_echo, and floats are shown with a decimal point. pcap_records is the exception: it parses
 * the raw argument text again through read_pcap_export_args.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_writer.hpp>

#include <fmt/format.h>

#include <cmath>

namespace nuvex::backend {
namespace {

using json = nlohmann::json;

// Reads one integer of a byte list; the detail on failure.
Expected<std::uint8_t, std::string> read_byte(const json& value) {
  // An unsigned number is a byte only up to 255; 300 gives "invalid value: integer `300`, expected
  // " followed by kByteName.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 255) return static_cast<std::uint8_t>(n);
    return unexpected(invalid_value(describe_json(value), kByteName));
  }
  // A signed integer such as -1 is the right type but the wrong value. Floats, strings, null,
  // arrays and maps fall through to an "invalid type" detail.
  if (value.is_number_integer()) return unexpected(invalid_value(describe_json(value), kByteName));
  return unexpected(invalid_type(describe_json(value), kByteName));
}

// The detail comes back without the key, and the first bad element stops the loop. Callers such as
// bytes and byte_lists add the key and command with fail.
Expected<std::vector<std::uint8_t>, std::string> read_byte_list(const json& value) {
  if (!value.is_array()) return unexpected(invalid_type(describe_json(value), kSequenceName));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const json& element : value) {
    auto byte = read_byte(element);
    if (!byte) return unexpected(std::move(byte).error());
    out.push_back(*byte);
  }
  return out;
}

// Follows the same rules as read_byte but with no upper bound. `name` is the expected-type text
// shown in the detail.
Expected<std::uint64_t, std::string> read_unsigned(const json& value, std::string_view name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return unexpected(invalid_value(describe_json(value), name));
  return unexpected(invalid_type(describe_json(value), name));
}

}  // namespace

// The cut happens only when the input is longer than kEchoLimit. The suffix reports the full byte
// count so the reader knows how much was dropped.
std::string cut_echo(std::string_view input) {
  if (input.size() <= kEchoLimit) return std::string(input);
  std::size_t end = kEchoLimit;
  // Back to the start of a character, so the prefix stays valid UTF-8 where the input was.
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0U) == 0x80U) --end;
  return fmt::format("{}... (cut, {} bytes in all)", input.substr(0, end), input.size());
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_type(std::string_view found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found, what);
}

std::string invalid_value(std::string_view found, std::string_view what) {
  return fmt::format("invalid value: {}, expected {}", found, what);
}

// fmt prints 1.0 as "1", so ".0" is appended to give "1.0". "1e+20" already has an 'e' and is left
// as it is. Infinity and NaN are never given a suffix.
std::string describe_float(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

// Strings are shortened first and then quoted as JSON, so the echo stays bounded and escaped.
// Containers are named only by their kind, and their contents are never echoed.
std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case json::value_t::string: return "string " + json_string(cut_echo(value.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unknown value";
}

const json* ArgReader::find(std::string_view key) const {
  // When the arguments are not an object, every key reads as missing rather than as a type error.
  // The returned pointer points into args_.
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string ArgReader::fail(std::string_view key, std::string_view detail) const {
  return invalid_args(key, command_, detail);
}

Expected<std::uint64_t, std::string> ArgReader::u64(std::string_view key) const {
  const json* value = find(key);
  // The missing-key detail is itself wrapped, giving "invalid args `channelId` for command
  // `open_channel`: command open_channel missing required key channelId".
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto n = read_unsigned(*value, kU64Name);
  if (!n) return unexpected(fail(key, n.error()));
  return *n;
}

// Applies the same rules as u64; only the expected-type text (kSizeName) in the error differs.
Expected<std::uint64_t, std::string> ArgReader::size(std::string_view key) const {
  const json* value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto n = read_unsigned(*value, kSizeName);
  if (!n) return unexpected(fail(key, n.error()));
  return *n;
}

Expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  const json* value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (!value->is_string()) return unexpected(fail(key, invalid_type(describe_json(*value), kStringName)));
  return value->get<std::string>();
}

// An absent key and an explicit null both mean none. Any other non-string value is an error, not
// none.
Expected<std::optional<std::string>, std::string> ArgReader::optional_text(std::string_view key) const {
  const json* value = find(key);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return unexpected(fail(key, invalid_type(describe_json(*value), kStringName)));
  return std::optional<std::string>(value->get<std::string>());
}

Expected<std::vector<std::uint8_t>, std::string> ArgReader::bytes(std::string_view key) const {
  const json* value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto list = read_byte_list(*value);
  if (!list) return unexpected(fail(key, list.error()));
  return std::move(list).value();
}

// Each element must be a byte list itself. The error names the key and the first bad element's
// detail, but not that element's index.
Expected<std::vector<std::vector<std::uint8_t>>, std::string> ArgReader::byte_lists(
    std::string_view key) const {
  const json* value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (!value->is_array()) return unexpected(fail(key, invalid_type(describe_json(*value), kSequenceName)));
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(value->size());
  for (const json& element : *value) {
    auto list = read_byte_list(element);
    if (!list) return unexpected(fail(key, list.error()));
    out.push_back(std::move(list).value());
  }
  return out;
}

Expected<core::ChannelKind, std::string> ArgReader::channel_kind(std::string_view key) const {
  const json* value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (!value->is_string()) return unexpected(fail(key, invalid_type(describe_json(*value), kChannelKindName)));
  const auto& text = value->get_ref<const std::string&>();
  if (auto kind = core::read_channel_kind(text)) return *kind;
  // For an unknown variant, every accepted wire text is listed in channel_kind_wire_texts order,
  // each in backticks and separated by ", ".
  std::string accepted;
  for (const std::string_view wire : core::channel_kind_wire_texts) {
    if (!accepted.empty()) accepted.append(", ");
    accepted.append(fmt::format("`{}`", wire));
  }
  return unexpected(fail(key, fmt::format("unknown variant `{}`, expected one of {}", cut_echo(text), accepted)));
}

// The key is ignored, and the whole argument text is parsed again with path read before records.
// The error is read_pcap_export_args' complete text, so it is not passed through fail a second
// time.
Expected<std::vector<PcapRecord>, std::string> ArgReader::pcap_records(std::string_view) const {
  auto args = read_pcap_export_args(args_text_);
  if (!args) return unexpected(std::move(args).error());
  return std::move(args->records);
}

}  // namespace nuvex::backend
