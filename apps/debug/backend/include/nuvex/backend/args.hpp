#pragma once
// Reading a command's arguments from its JSON object, with the texts the page sees.
//
// Every failure is the whole answer text: "invalid args `{key}` for command `{command}`:
// {detail}", where the detail is "command {command} missing required key {key}" or the JSON
// reader's "invalid type: {found}, expected {what}" / "invalid value: {found}, expected {what}".
// The expected names of the integer kinds are the C++ type names below.

#include <nuvex/backend/json_document.hpp>
#include <nuvex/backend/pcap_export.hpp>
#include <nuvex/base/expected.hpp>
#include <nuvex/core/channel_kind.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::backend {

/// Expected name of an unsigned 64-bit argument.
inline constexpr std::string_view kU64Name = "uint64_t";
/// Expected name of an unsigned size argument (64 bits wide here).
inline constexpr std::string_view kSizeName = "size_t";
/// Expected name of one element of a byte list.
inline constexpr std::string_view kByteName = "uint8_t";
/// Expected name of a text.
inline constexpr std::string_view kStringName = "a string";
/// Expected name of an array.
inline constexpr std::string_view kSequenceName = "a sequence";
/// Expected name of a channel kind that is not a text.
inline constexpr std::string_view kChannelKindName = "a channel kind";

/// How much of an outside input an error text echoes at most.
inline constexpr std::size_t kEchoLimit = 256;

/// `input` as an error text may echo it: unchanged up to kEchoLimit bytes, else its first bytes
/// (whole UTF-8 characters) followed by "... (cut, {n} bytes in all)".
std::string cut_echo(std::string_view input);

/// cut_echo of an input of `size` bytes known only by its start: its first kEchoLimit + 1
/// bytes, or all of it when it is no longer than that.
std::string cut_echo(std::string_view start, std::size_t size);

/// The argument error text for `key` of `command` with the reading error `detail`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

/// The reading error of a missing key (or of arguments that are not an object).
std::string missing_key(std::string_view command, std::string_view key);

/// How the reading errors describe a JSON value: "null", "boolean `true`", "integer `5`",
/// "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string describe_json(JsonView value);

/// The form of a floating-point number in descriptions: shortest round trip, ".0" on whole values.
std::string describe_float(double value);

/// "invalid type: {found}, expected {what}".
std::string invalid_type(std::string_view found, std::string_view what);
/// "invalid value: {found}, expected {what}".
std::string invalid_value(std::string_view found, std::string_view what);

/// The arguments of one call, parsed once: the value they are and the document holding it.
class CommandArgs {
 public:
  /// No arguments: an empty object.
  CommandArgs();
  /// `value`, which lies inside `document`.
  CommandArgs(std::shared_ptr<const JsonDocument> document, JsonView value) noexcept
      : document_(std::move(document)), value_(value) {}
  /// The arguments written as `json_text`; text that is not JSON reads as null (no keys).
  static CommandArgs from_text(std::string_view json_text);

  /// The arguments' value; valid while this object (or a copy) lives.
  JsonView value() const noexcept { return value_; }

 private:
  std::shared_ptr<const JsonDocument> document_;
  JsonView value_;
};

/// Reads the arguments of one call by key. Keys not asked for are ignored; a key given twice
/// is read from its last value.
class ArgReader {
 public:
  /// A reader over `args` (the value the page sent) for `command`; both must outlive it.
  ArgReader(std::string_view command, JsonView args) noexcept : command_(command), args_(args) {}

  /// A JSON integer 0 to 2^64-1 written without fraction or exponent.
  Expected<std::uint64_t, std::string> u64(std::string_view key) const;
  /// As u64; none for null or a missing key.
  Expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
  /// As u64, under the size type's name.
  Expected<std::uint64_t, std::string> size(std::string_view key) const;
  /// A JSON string, unchanged.
  Expected<std::string, std::string> text(std::string_view key) const;
  /// A JSON string; none for null or a missing key.
  Expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  /// A JSON array of integers 0 to 255.
  Expected<std::vector<std::uint8_t>, std::string> bytes(std::string_view key) const;
  /// As bytes, without a copy: a view into the arguments, valid while they live.
  Expected<std::span<const std::uint8_t>, std::string> byte_view(std::string_view key) const;
  /// A JSON array of byte lists.
  Expected<std::vector<std::vector<std::uint8_t>>, std::string> byte_lists(
      std::string_view key) const;
  /// One of the four channel kind texts.
  Expected<core::ChannelKind, std::string> channel_kind(std::string_view key) const;
  /// A JSON array of pcap records (objects or arrays of four).
  Expected<std::vector<PcapRecord>, std::string> pcap_records(std::string_view key) const;

 private:
  std::optional<JsonView> find(std::string_view key) const { return args_.find(key); }
  std::string fail(std::string_view key, std::string_view detail) const;

  std::string_view command_;
  JsonView args_;
};

/// Reads a byte list: a JSON array of integers 0 to 255; the reading error otherwise.
Expected<std::vector<std::uint8_t>, std::string> read_byte_list(JsonView value);

}  // namespace nuvex::backend
