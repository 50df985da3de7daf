/*
 * Parses update manifests and file maps from JSON text by feeding nlohmann's SAX events into
 * RecordReader, so no JSON tree is built. The reader keeps a stack of frames for the open objects
 * and arrays, and asks take_slot at every value what that value may be and which record field it
 * fills. Each record may be an object with named keys or an array in field order. Unknown keys are
 * skipped by depth. Every error is a message plus a position that offset() derives from the
 * furthest pointer, which read_records shares with the reader. The to_json overloads write records
 * back with all four keys in a fixed order and null for absent optional fields.
 */
#include <nuvex/update/manifest.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "json_position.hpp"

namespace nuvex::update {
namespace {

using Json = nlohmann::json;

// What the reader expects at the next value.
enum class Slot : std::uint8_t {
  manifest,
  files,
  file,
  text,
  optional_text,
  optional_size,
  // The value is read and dropped; a container in this slot opens a skip frame.
  ignore,
  // An array record got a fifth element.
  too_many
};

// One open object or array.
enum class FrameKind : std::uint8_t {
  manifest_object,
  manifest_array,
  files_object,
  file_object,
  file_array,
  skip
};

struct Frame {
  FrameKind kind;
  int field = -1;         // objects: field of the value after the key; arrays: next element
  unsigned seen = 0;      // objects: one bit per field met
  // Starts at 1 because the container that opened the skip frame is itself still open.
  std::size_t depth = 0;  // skip: levels still open
};

// The slot of the next value and which record field it fills.
struct Target {
  Slot slot;
  int field = -1;
  // Selects whether set_text and the error messages refer to the UpdateFile or the Manifest.
  bool in_file = false;
};

constexpr std::array<std::string_view, 4> manifest_keys{"version", "pubDate", "note", "files"};
constexpr std::array<std::string_view, 4> file_keys{"url", "md5", "sha256", "size"};

// Linear search over the four keys; an unknown key gives -1, which the slot functions map to
// Slot::ignore.
int field_index(const std::array<std::string_view, 4>& keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The index is both the key's position in manifest_keys and the element's position in the array
// form, so both forms share this mapping.
Slot manifest_field_slot(int field) {
  switch (field) {
    case 0: return Slot::text;
    case 1:
    case 2: return Slot::optional_text;
    case 3: return Slot::files;
    default: return Slot::ignore;
  }
}

Slot file_field_slot(int field) {
  switch (field) {
    case 0: return Slot::text;
    case 1:
    case 2: return Slot::optional_text;
    case 3: return Slot::optional_size;
    default: return Slot::ignore;
  }
}

// The replace handler keeps dump from throwing on invalid UTF-8, so any string can be quoted in an
// error message.
std::string json_quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Characters that can end a number; offset() uses them to tell whether the character before the
// position still belongs to the number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Streams SAX events into a Manifest (or a files map), rejecting what the record rules reject.
// Unlisted keys are skipped by depth, so nothing of them is kept in memory.
class RecordReader {
 public:
  // The reader keeps a view of text and a pointer to the caller's furthest pointer, reading it
  // only when an error is reported, so both must outlive the reader.
  RecordReader(std::string_view text, Slot root, const char* const* furthest)
      : text_(text), root_(root), furthest_(furthest) {}

  bool null() { return scalar(Kind::null, "null"); }
  bool boolean(bool value) {
    return scalar(Kind::other, fmt::format("boolean `{}`", value ? "true" : "false"));
  }
  bool number_integer(std::int64_t value) {
    // Only negative integers arrive here; non-negative ones come through number_unsigned, so
    // Kind::negative is enough for the u64 check.
    return scalar(Kind::negative, fmt::format("integer `{}`", value), nullptr, 0, true);
  }
  bool number_unsigned(std::uint64_t value) {
    return scalar(Kind::unsigned_int, fmt::format("integer `{}`", value), nullptr, value, true);
  }
  bool number_float(double, const std::string& raw) {
    return scalar(Kind::other, fmt::format("floating point `{}`", raw), nullptr, 0, true);
  }
  bool string(std::string& value) {
    return scalar(Kind::string, fmt::format("string {}", json_quoted(value)), &value);
  }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    // Inside a skipped value a nested container only deepens the skip; the comma expression then
    // returns true.
    if (in_skip()) return ++frames_.back().depth, true;
    const Target target = take_slot();
    switch (target.slot) {
      case Slot::manifest: frames_.push_back({FrameKind::manifest_object}); return true;
      case Slot::file:
        // Reset so that optional fields absent from this file do not keep the previous file's
        // values.
        file_ = UpdateFile{};
        frames_.push_back({FrameKind::file_object});
        return true;
      case Slot::files: open_files(); return true;
      case Slot::ignore: frames_.push_back({FrameKind::skip, -1, 0, 1}); return true;
      default: return wrong_type(target, "map");
    }
  }

  bool start_array(std::size_t) {
    if (in_skip()) return ++frames_.back().depth, true;
    const Target target = take_slot();
    switch (target.slot) {
      // The array frame's field counts the next element, starting at index 0 (version).
      case Slot::manifest: frames_.push_back({FrameKind::manifest_array, 0}); return true;
      case Slot::file:
        file_ = UpdateFile{};
        frames_.push_back({FrameKind::file_array, 0});
        return true;
      case Slot::ignore: frames_.push_back({FrameKind::skip, -1, 0, 1}); return true;
      default: return wrong_type(target, "sequence");
    }
  }

  bool key(std::string& key) {
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::manifest_object:
        // Both spellings map to the same field, so an object with both "pub_date" and "pubDate"
        // fails as a duplicate.
        return object_key(frame, manifest_keys, key == "pub_date" ? "pubDate" : key);
      case FrameKind::file_object: return object_key(frame, file_keys, key);
      // Remembered until the file record closes, where it becomes the entry's key; a file record
      // holds only scalars or skipped values, so no other key overwrites it first.
      case FrameKind::files_object: file_key_ = key; return true;
      default: return true;
    }
  }

  bool end_object() {
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::skip: return close_skip();
      case FrameKind::manifest_object:
        // Bit 0 is the version field, the only required key; pubDate, note and files may be
        // missing.
        if ((frame.seen & 1u) == 0) return fail("missing field `version`");
        break;
      case FrameKind::file_object:
        // Bit 0 in a file object is url, the only required key.
        if ((frame.seen & 1u) == 0) return fail("missing field `url`");
        (*files_target_)[file_key_] = std::move(file_);
        break;
      default: break;
    }
    frames_.pop_back();
    return true;
  }

  bool end_array() {
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::skip: return close_skip();
      case FrameKind::manifest_array:
        // A field still at 0 means no element arrived; a shorter non-empty array is accepted and
        // leaves the later fields unset.
        if (frame.field == 0)
          return fail("invalid length 0, expected struct Manifest with 4 elements");
        break;
      case FrameKind::file_array:
        if (frame.field == 0)
          return fail("invalid length 0, expected struct UpdateFile with 4 elements");
        (*files_target_)[file_key_] = std::move(file_);
        break;
      default: break;
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Syntax errors from the parser get the same position suffix, taken at the furthest point
    // read.
    error_ = detail::reader_message(error.what()) + detail::position_suffix(text_, offset(false));
    return false;
  }

  // Holds the first failure; every handler that returns false sets it first.
  std::optional<std::string> error_;
  // Filled when the root slot is Slot::manifest; root_files_ is filled when it is Slot::files.
  Manifest manifest_;
  UpdateFiles root_files_;

 private:
  enum class Kind : std::uint8_t { null, string, unsigned_int, negative, other };

  bool in_skip() const { return !frames_.empty() && frames_.back().kind == FrameKind::skip; }

  bool close_skip() {
    // The skip frame is popped only when the container that opened it closes.
    if (--frames_.back().depth == 0) frames_.pop_back();
    return true;
  }

  void open_files() {
    // An empty stack means the files map is the document's root, as in read_update_files;
    // otherwise it is the manifest's files field.
    files_target_ = frames_.empty() ? &root_files_ : &manifest_.files;
    frames_.push_back({FrameKind::files_object});
  }

  // The slot of the value that starts now; an array element moves the array on.
  Target take_slot() {
    // The first value of the document takes the slot given at construction.
    if (frames_.empty()) return {root_};
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::skip: return {Slot::ignore};
      case FrameKind::files_object: return {Slot::file};
      case FrameKind::manifest_object:
        return {manifest_field_slot(frame.field), frame.field, false};
      case FrameKind::file_object: return {file_field_slot(frame.field), frame.field, true};
      case FrameKind::manifest_array:
      case FrameKind::file_array: {
        const bool in_file = frame.kind == FrameKind::file_array;
        // Post-increment: the third element reads index 2 and leaves field at 3 for the next one.
        const int index = frame.field++;
        // Index 4 is the fifth element, which wrong_type reports as "invalid length 5".
        if (index >= 4) return {Slot::too_many, index, in_file};
        return {in_file ? file_field_slot(index) : manifest_field_slot(index), index, in_file};
      }
    }
    return {Slot::ignore};
  }

  // Sets frame.field for every key, so a value after an unknown key reads field -1 and is ignored
  // instead of filling the previous key's field.
  bool object_key(Frame& frame, const std::array<std::string_view, 4>& keys, std::string_view key) {
    frame.field = field_index(keys, key);
    if (frame.field < 0) return true;
    // One bit per field index; seeing the same bit twice is a duplicate key.
    const unsigned bit = 1u << frame.field;
    if ((frame.seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", key));
    frame.seen |= bit;
    return true;
  }

  bool scalar(Kind kind, const std::string& found, std::string* text = nullptr,
              std::uint64_t number = 0, bool is_number = false) {
    // A skipped value consumes no slot, so array positions and field indexes are not moved on.
    if (in_skip()) return true;
    const Target target = take_slot();
    switch (target.slot) {
      case Slot::ignore: return true;
      case Slot::text:
        // A null or number for version or url fails here, e.g. "invalid type: null, expected a
        // string".
        if (kind != Kind::string) return wrong_type(target, found, is_number);
        set_text(target, std::move(*text));
        return true;
      case Slot::optional_text:
        // Null leaves an optional field unset, the same as a missing key.
        if (kind == Kind::null) return true;
        if (kind != Kind::string) return wrong_type(target, found, is_number);
        set_text(target, std::move(*text));
        return true;
      case Slot::optional_size:
        if (kind == Kind::null) return true;
        // A negative size is a wrong value rather than a wrong type, so it gets its own message.
        if (kind == Kind::negative) {
          return fail(fmt::format("invalid value: {}, expected u64", found), is_number);
        }
        if (kind != Kind::unsigned_int) return wrong_type(target, found, is_number);
        // Only a non-negative integer reaches this point; floats fall through to wrong_type as
        // "expected u64".
        file_.size = number;
        return true;
      default: return wrong_type(target, found, is_number);
    }
  }

  // Field 3 never arrives here, because its slots are files and optional_size, not text.
  void set_text(const Target& target, std::string value) {
    if (target.in_file) {
      if (target.field == 0)
        file_.url = std::move(value);
      else if (target.field == 1)
        file_.md5 = std::move(value);
      else if (target.field == 2)
        file_.sha256 = std::move(value);
    } else {
      if (target.field == 0)
        manifest_.version = std::move(value);
      else if (target.field == 1)
        manifest_.pub_date = std::move(value);
      else if (target.field == 2)
        manifest_.note = std::move(value);
    }
  }

  // Maps the expected slot to the message, so every mismatch names what the slot needs.
  bool wrong_type(const Target& target, const std::string& found, bool is_number = false) {
    const char* record = target.in_file ? "UpdateFile" : "Manifest";
    switch (target.slot) {
      case Slot::too_many:
        return fail(fmt::format("invalid length {}, expected struct {} with 4 elements",
                                target.field + 1, record),
                    is_number);
      case Slot::manifest:
        return fail(fmt::format("invalid type: {}, expected struct Manifest", found), is_number);
      case Slot::file:
        return fail(fmt::format("invalid type: {}, expected struct UpdateFile", found), is_number);
      case Slot::files:
        return fail(fmt::format("invalid type: {}, expected a map", found), is_number);
      case Slot::optional_size:
        return fail(fmt::format("invalid type: {}, expected u64", found), is_number);
      default: return fail(fmt::format("invalid type: {}, expected a string", found), is_number);
    }
  }

  // How far the reader has read; after a number it has read one character beyond it.
  std::size_t offset(bool after_number) const {
    // Position is the distance from the text's start to the furthest pointer the parser reached.
    auto at = static_cast<std::size_t>(*furthest_ - text_.data());
    // After a number the reader has already passed the character that ended it; e.g. with "12}"
    // the last character read is '}', so at steps back one to just after 12.
    if (after_number && at > 0 && at <= text_.size() && !is_number_char(text_[at - 1])) --at;
    return at;
  }

  // Returning false stops sax_parse at once, so only the first error is kept.
  bool fail(const std::string& message, bool after_number = false) {
    error_ = message + detail::position_suffix(text_, offset(after_number));
    return false;
  }

  std::string_view text_;
  Slot root_;
  const char* const* furthest_;
  std::vector<Frame> frames_;
  UpdateFile file_;
  std::string file_key_;
  UpdateFiles* files_target_ = nullptr;
};

// Runs the reader over the text; on success the reader holds the record.
Expected<void, std::string> read_records(std::string_view text, RecordReader& reader,
                                         const char** furthest) {
  // Both iterators share furthest, which the reader reads back to place error messages.
  detail::TrackingIterator first(std::to_address(text.begin()), furthest);
  detail::TrackingIterator last(std::to_address(text.end()), furthest);
  if (!Json::sax_parse(first, last, &reader)) {
    // The fallback covers a stop for which the reader recorded no message.
    return unexpected(reader.error_.value_or("unreadable JSON"));
  }
  return {};
}

// An absent value is written as JSON null, so the key is always present.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Expected<Manifest, std::string> read_manifest(std::string_view body) {
  // Starts at the body's first character, so an error before anything is read reports position 0.
  const char* furthest = body.data();
  RecordReader reader(body, Slot::manifest, &furthest);
  auto read = read_records(body, reader, &furthest);
  if (!read) return unexpected(std::move(read.error()));
  // The files map was filled in place through files_target_, so the manifest already holds it.
  return std::move(reader.manifest_);
}

// The root slot is a files map, so open_files fills root_files_ rather than a manifest's field.
Expected<UpdateFiles, std::string> read_update_files(std::string_view body) {
  const char* furthest = body.data();
  RecordReader reader(body, Slot::files, &furthest);
  auto read = read_records(body, reader, &furthest);
  if (!read) return unexpected(std::move(read.error()));
  return std::move(reader.root_files_);
}

void to_json(nlohmann::ordered_json& out, const UpdateFile& file) {
  out = nlohmann::ordered_json::object();
  out["url"] = file.url;
  out["md5"] = optional_json(file.md5);
  out["sha256"] = optional_json(file.sha256);
  // An absent size is written as null, like the optional texts.
  out["size"] = file.size ? nlohmann::ordered_json(*file.size) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& out, const Manifest& manifest) {
  out = nlohmann::ordered_json::object();
  out["version"] = manifest.version;
  out["pubDate"] = optional_json(manifest.pub_date);
  out["note"] = optional_json(manifest.note);
  // The map's keys are unique and already in order, so each entry is appended: the ordered
  // object's own insert searches every earlier key, which made a large manifest quadratic.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  // The cast exposes the ordered object's underlying vector of key/value pairs, so entries can be
  // appended without the key search.
  auto& entries = static_cast<nlohmann::ordered_json::object_t::Container&>(
      files.get_ref<nlohmann::ordered_json::object_t&>());
  entries.reserve(manifest.files.size());
  // Each UpdateFile becomes JSON through the to_json overload above as it is emplaced.
  for (const auto& [key, file] : manifest.files) entries.emplace_back(key, file);
  out["files"] = std::move(files);
}

}  // namespace nuvex::update
