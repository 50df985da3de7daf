/*
 * Reads typed command arguments through JsonView, the parsed-document view, and builds the error
 * texts for bad ones. CommandArgs keeps the parsed document alive beside its root view.
 * ArgReader's getters look each key up, turn a missing key into missing_key, check the kind and
 * wrap details with invalid_args. Byte lists the document already holds as bytes are copied in one
 * step, or handed out by byte_view as a span into the document. Otherwise each element is checked
 * so the first bad one can be reported. describe_json and cut_echo render the offending value for
 * those details.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_writer.hpp>

#include <fmt/format.h>

#include <cmath>

namespace nuvex::backend {
namespace {

// Reads one integer of a byte list; the detail on failure.
Expected<std::uint8_t, std::string> read_byte(JsonView value) {
  // Only an unsigned integer up to 255 is a byte; 256 gives "invalid value: integer `256`,
  // expected " followed by kByteName.
  if (value.kind() == JsonKind::unsigned_int) {
    if (value.unsigned_value() <= 255) return static_cast<std::uint8_t>(value.unsigned_value());
    return unexpected(invalid_value(describe_json(value), kByteName));
  }
  // A signed integer such as -3 is reported as a bad value; any other kind is reported as a bad
  // type.
  if (value.kind() == JsonKind::signed_int)
    return unexpected(invalid_value(describe_json(value), kByteName));
  return unexpected(invalid_type(describe_json(value), kByteName));
}

Expected<std::uint64_t, std::string> read_unsigned(JsonView value, std::string_view name) {
  if (value.kind() == JsonKind::unsigned_int) return value.unsigned_value();
  if (value.kind() == JsonKind::signed_int)
    return unexpected(invalid_value(describe_json(value), name));
  return unexpected(invalid_type(describe_json(value), name));
}

const std::shared_ptr<const JsonDocument>& empty_object() {
  // Parsed once, on first use; a function-local static is initialised only once even across
  // threads. Every default CommandArgs shares this document, and .value() assumes that "{}" always
  // parses.
  static const std::shared_ptr<const JsonDocument> document = JsonDocument::parse("{}").value();
  return document;
}

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> read_byte_list(JsonView value) {
  if (!value.is_array()) return unexpected(invalid_type(describe_json(value), kSequenceName));
  // When the document already stores this array as bytes, they are copied in one step without
  // checking each element.
  if (value.holds_bytes()) {
    const auto bytes = value.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // Not every element is a byte: report the first that is not.
  std::optional<std::string> error;
  // The callback returns false to stop the walk, so the first element that is not a byte decides
  // the detail.
  value.for_each_element([&](JsonView element) {
    auto byte = read_byte(element);
    if (!byte) error = std::move(byte).error();
    return !error;
  });
  if (error) return unexpected(std::move(*error));
  return std::vector<std::uint8_t>{};
}

// Uses the shared empty object, so every key reads as missing and optional getters yield none.
CommandArgs::CommandArgs() : CommandArgs(empty_object(), empty_object()->root()) {}

CommandArgs CommandArgs::from_text(std::string_view json_text) {
  auto document = JsonDocument::parse(json_text);
  // A parse failure yields no document and a default-constructed view; the parse error text is
  // discarded.
  if (!document) return {nullptr, JsonView()};
  const JsonView root = (*document)->root();
  return {std::move(*document), root};
}

std::string cut_echo(std::string_view input) {
  // Only kEchoLimit+1 bytes are passed on, which is enough for the two-argument form to inspect
  // the byte at kEchoLimit. The real size is passed separately so the suffix can report it.
  return cut_echo(input.substr(0, kEchoLimit + 1), input.size());
}

// When `size` exceeds kEchoLimit, `start` must hold at least kEchoLimit+1 bytes, because
// start[kEchoLimit] is read.
std::string cut_echo(std::string_view start, std::size_t size) {
  if (size <= kEchoLimit) return std::string(start);
  std::size_t end = kEchoLimit;
  // Back to the start of a character, so the prefix stays valid UTF-8 where the input was.
  while (end > 0 && (static_cast<unsigned char>(start[end]) & 0xC0U) == 0x80U) --end;
  return fmt::format("{}... (cut, {} bytes in all)", start.substr(0, end), size);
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

std::string describe_float(double value) {
  // fmt writes 2.0 as "2", so ".0" is appended to give "2.0". Text with an 'e' and non-finite
  // values is left unchanged.
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

// Strings are shortened and then JSON-quoted; arrays and objects are named only by their kind.
std::string describe_json(JsonView value) {
  switch (value.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return fmt::format("boolean `{}`", value.boolean());
    case JsonKind::unsigned_int: return fmt::format("integer `{}`", value.unsigned_value());
    case JsonKind::signed_int: return fmt::format("integer `{}`", value.signed_value());
    case JsonKind::floating:
      return fmt::format("floating point `{}`", describe_float(value.float_value()));
    case JsonKind::string: return "string " + json_string(cut_echo(value.string()));
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
  }
  return "unknown value";
}

std::string ArgReader::fail(std::string_view key, std::string_view detail) const {
  return invalid_args(key, command_, detail);
}

Expected<std::uint64_t, std::string> ArgReader::u64(std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto n = read_unsigned(*value, kU64Name);
  if (!n) return unexpected(fail(key, n.error()));
  return *n;
}

// An absent key and an explicit null both yield none. A value that is present must be an unsigned
// integer, and a value such as -1 fails.
Expected<std::optional<std::uint64_t>, std::string> ArgReader::optional_u64(
    std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value || value->is_null()) return std::optional<std::uint64_t>{};
  auto n = read_unsigned(*value, kU64Name);
  if (!n) return unexpected(fail(key, n.error()));
  return std::optional<std::uint64_t>(*n);
}

Expected<std::uint64_t, std::string> ArgReader::size(std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto n = read_unsigned(*value, kSizeName);
  if (!n) return unexpected(fail(key, n.error()));
  return *n;
}

Expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (!value->is_string())
    return unexpected(fail(key, invalid_type(describe_json(*value), kStringName)));
  return std::string(value->string());
}

Expected<std::optional<std::string>, std::string> ArgReader::optional_text(
    std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string())
    return unexpected(fail(key, invalid_type(describe_json(*value), kStringName)));
  return std::optional<std::string>(value->string());
}

Expected<std::vector<std::uint8_t>, std::string> ArgReader::bytes(std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto list = read_byte_list(*value);
  if (!list) return unexpected(fail(key, list.error()));
  return std::move(list).value();
}

// The span points into the document behind this reader, so it must not outlive it. Only arrays the
// document stores as bytes take this copy-free path.
Expected<std::span<const std::uint8_t>, std::string> ArgReader::byte_view(
    std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (value->holds_bytes()) return value->bytes();
  auto list = read_byte_list(*value);  // not a byte list: its reading error
  if (!list) return unexpected(fail(key, list.error()));
  return std::span<const std::uint8_t>();
}

Expected<std::vector<std::vector<std::uint8_t>>, std::string> ArgReader::byte_lists(
    std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (!value->is_array())
    return unexpected(fail(key, invalid_type(describe_json(*value), kSequenceName)));
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(value->size());
  std::optional<std::string> error;
  // Returning false stops the walk at the first element that is not a byte list. Its detail is
  // then wrapped with the key.
  value->for_each_element([&](JsonView element) {
    auto list = read_byte_list(element);
    if (list) {
      out.push_back(std::move(list).value());
    } else {
      error = std::move(list).error();
    }
    return !error;
  });
  if (error) return unexpected(fail(key, *error));
  return out;
}

Expected<core::ChannelKind, std::string> ArgReader::channel_kind(std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  if (!value->is_string())
    return unexpected(fail(key, invalid_type(describe_json(*value), kChannelKindName)));
  const std::string_view text = value->string();
  if (auto kind = core::read_channel_kind(text)) return *kind;
  // Lists every accepted wire text in order, for example `a`, `b`, after the shortened text that
  // was sent.
  std::string accepted;
  for (const std::string_view wire : core::channel_kind_wire_texts) {
    if (!accepted.empty()) accepted.append(", ");
    accepted.append(fmt::format("`{}`", wire));
  }
  return unexpected(
      fail(key, fmt::format("unknown variant `{}`, expected one of {}", cut_echo(text), accepted)));
}

// The record reader's detail is wrapped with the key, giving for example "invalid args `records`
// for command `export_pcap`: duplicate field `dir`".
Expected<std::vector<PcapRecord>, std::string> ArgReader::pcap_records(std::string_view key) const {
  const std::optional<JsonView> value = find(key);
  if (!value) return unexpected(fail(key, missing_key(command_, key)));
  auto records = read_pcap_records(*value);
  if (!records) return unexpected(fail(key, records.error()));
  return std::move(records).value();
}

}  // namespace nuvex::backend
