/*
 * Reads the arguments of export_pcap with nlohmann's SAX parser, without building a document tree,
 * and writes the records into a pcap file. ExportArgsSax keeps a stack of frames, one for each
 * open object or array. Each value event asks slot_of_next_value where the value goes, given the
 * top frame. scalar or open then stores it or records a fault, and close checks a finished record
 * and keeps it. read_pcap_export_args turns the reader's state into a result, and export_pcap
 * converts each record and writes it.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/pcap_export.hpp>

#include <nuvex/capture/pcap_writer.hpp>
#include <nuvex/core/manager_error.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace nuvex::backend {
namespace {

constexpr std::string_view kCommand = "export_pcap";
constexpr std::string_view kRecordName = "struct PcapRecord";
constexpr std::size_t kArrayFields = 4;

// The four fields, in their declared order (the order missing ones are reported in).
enum class Field : std::uint8_t { at_ms, dir, peer, bytes, other };
// Indexed by Field, so position i holds the key of Field value i; that value is also the field's
// bit in Frame::seen.
constexpr std::array<std::string_view, 4> kFieldKeys{"atMs", "dir", "peer", "bytes"};

// Linear search over the four keys; for example "peer" is found at index 2 and gives Field::peer,
// and any unknown key gives Field::other.
Field field_for_key(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (key == kFieldKeys[i]) return static_cast<Field>(i);
  }
  return Field::other;
}

// A scalar as the SAX reader sees it, described like the argument readers describe values.
struct Scalar {
  // s points at the parser's own string and is read only during the callback that made this
  // Scalar.
  enum class Kind { null, boolean, unsigned_int, signed_int, floating, string } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  const std::string* s = nullptr;

  std::string describe() const {
    switch (kind) {
      case Kind::null: return "null";
      case Kind::boolean: return fmt::format("boolean `{}`", b);
      case Kind::unsigned_int: return fmt::format("integer `{}`", u);
      case Kind::signed_int: return fmt::format("integer `{}`", i);
      case Kind::floating: return fmt::format("floating point `{}`", describe_float(f));
      case Kind::string: return "string " + json_string(cut_echo(*s));
    }
    return "unknown value";
  }
};

// Streaming reader of export_pcap's arguments: `path` and `records` at the top level, each
// record read straight into a PcapRecord. Other values are skipped without being kept. After
// the first fault of an argument its remaining values are only skipped; top-level keys given
// twice keep the last value, as the hosts' own JSON readers do.
class ExportArgsSax {
 public:
  using json = nlohmann::json;

  // path and path_error are set as a pair: storing one resets the other, so the last `path` key
  // decides.
  std::optional<std::string> path;
  std::optional<std::string> path_error;  // detail of a `path` that is not a string
  bool records_seen = false;
  std::optional<std::string> records_error;  // first fault met inside `records`
  std::vector<PcapRecord> records;
  bool is_object = false;

  bool null() { return scalar({Scalar::Kind::null}); }
  bool boolean(bool v) {
    Scalar s{Scalar::Kind::boolean};
    s.b = v;
    return scalar(s);
  }
  bool number_integer(json::number_integer_t v) {
    Scalar s{Scalar::Kind::signed_int};
    s.i = v;
    return scalar(s);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Scalar s{Scalar::Kind::unsigned_int};
    s.u = v;
    return scalar(s);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Scalar s{Scalar::Kind::floating};
    s.f = v;
    return scalar(s);
  }
  bool string(json::string_t& v) {
    Scalar s{Scalar::Kind::string};
    s.s = &v;
    return scalar(s);
  }
  // Binary values come only from binary formats, not from JSON text; they are treated like null.
  bool binary(json::binary_t&) { return scalar({Scalar::Kind::null}); }  // never from JSON text

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Top-level keys only overwrite frame.key, so a repeated key simply routes its later value the
  // same way. In a record object, a known key seen a second time is a fault; for example a second
  // "dir" finds bit 1 already set.
  bool key(json::string_t& name) {
    Frame& frame = frames_.back();
    frame.key = name;
    if (frame.kind == Frame::Kind::record_object && !records_error) {
      frame.field = field_for_key(name);
      if (frame.field != Field::other) {
        const auto bit = static_cast<unsigned>(frame.field);
        if ((frame.seen & (1U << bit)) != 0) {
          fail_records(fmt::format("duplicate field `{}`", name));
        }
        frame.seen |= 1U << bit;
      }
    }
    return true;
  }

  // Returning false stops parsing and makes sax_parse return false; the message is kept for the
  // caller.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    syntax_error = error.what();
    return false;
  }

  std::optional<std::string> syntax_error;

 private:
  // The record being read sits in the record frame. A bytes frame pushed above it leaves that
  // record one frame down.
  struct Frame {
    enum class Kind { top, records, record_object, record_array, bytes, skip } kind;
    std::string key;               // top and record objects: the key whose value comes next
    Field field = Field::other;    // record objects: the field of that key
    unsigned seen = 0;             // record objects: fields met so far, one bit each
    std::size_t count = 0;         // record arrays: elements so far
    PcapRecord record;             // record objects and arrays: what was read so far
  };

  void fail_records(std::string detail) {
    if (!records_error) records_error = std::move(detail);
  }

  // Where a value goes, for a value met inside `frame`.
  enum class Slot { top_path, top_records, top_other, record, at_ms, dir, peer, bytes, byte, ignore };

  // Has a side effect: for a record array it counts the element. It must therefore be called
  // exactly once per value, which scalar and open each do.
  Slot slot_of_next_value() {
    if (frames_.empty()) return Slot::ignore;  // the arguments value itself
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::top:
        if (frame.key == "path") return Slot::top_path;
        if (frame.key == "records") return Slot::top_records;
        return Slot::top_other;
      case Frame::Kind::records:
        return records_error ? Slot::ignore : Slot::record;
      case Frame::Kind::record_object:
        if (records_error) return Slot::ignore;
        switch (frame.field) {
          case Field::at_ms: return Slot::at_ms;
          case Field::dir: return Slot::dir;
          case Field::peer: return Slot::peer;
          case Field::bytes: return Slot::bytes;
          case Field::other: return Slot::ignore;
        }
        return Slot::ignore;
      case Frame::Kind::record_array: {
        // Post-increment, so count ends equal to the number of elements. In a five-element array
        // the fifth element gets index 4 and is ignored, and close then reports length 5.
        const std::size_t index = frame.count++;
        if (records_error || index >= kArrayFields) return Slot::ignore;
        return std::array{Slot::at_ms, Slot::dir, Slot::peer, Slot::bytes}[index];
      }
      case Frame::Kind::bytes:
        return records_error ? Slot::ignore : Slot::byte;
      case Frame::Kind::skip:
        return Slot::ignore;
    }
    return Slot::ignore;
  }

  PcapRecord& current_record() { return frames_.back().record; }

  bool scalar(const Scalar& value) {
    // A bare scalar as the arguments sets nothing, so `path` is later reported missing.
    if (frames_.empty()) return true;  // arguments that are a bare scalar: every key missing
    switch (slot_of_next_value()) {
      case Slot::top_path:
        if (value.kind == Scalar::Kind::string) {
          path = *value.s;
          path_error.reset();
        } else {
          path.reset();
          path_error = invalid_type(value.describe(), kStringName);
        }
        break;
      case Slot::top_records:
        records_seen = true;
        // A scalar `records` replaces any earlier `records` value and its fault; the list is then
        // reported as the wrong type.
        records.clear();
        records_error = invalid_type(value.describe(), kSequenceName);
        break;
      case Slot::record:
        fail_records(invalid_type(value.describe(), kRecordName));
        break;
      case Slot::at_ms:
        if (value.kind == Scalar::Kind::unsigned_int) {
          current_record().at_ms = value.u;
        } else if (value.kind == Scalar::Kind::signed_int) {
          // nlohmann passes only negative integers as signed, so a signed value is a wrong value
          // for u64, not a wrong type.
          fail_records(invalid_value(value.describe(), kU64Name));
        } else {
          fail_records(invalid_type(value.describe(), kU64Name));
        }
        break;
      case Slot::dir:
        if (value.kind == Scalar::Kind::string) {
          current_record().dir = *value.s;
        } else {
          fail_records(invalid_type(value.describe(), kStringName));
        }
        break;
      case Slot::peer:
        if (value.kind == Scalar::Kind::string) {
          current_record().peer = *value.s;
        } else if (value.kind != Scalar::Kind::null) {
          fail_records(invalid_type(value.describe(), kStringName));
        }
        break;
      case Slot::bytes:
        fail_records(invalid_type(value.describe(), kSequenceName));
        break;
      case Slot::byte:
        if (value.kind == Scalar::Kind::unsigned_int && value.u <= 255) {
          // The byte list belongs to the record of the frame below.
          frames_[frames_.size() - 2].record.bytes.push_back(static_cast<std::uint8_t>(value.u));
        } else if (value.kind == Scalar::Kind::unsigned_int || value.kind == Scalar::Kind::signed_int) {
          fail_records(invalid_value(value.describe(), kByteName));
        } else {
          fail_records(invalid_type(value.describe(), kByteName));
        }
        break;
      case Slot::top_other:
      case Slot::ignore:
        break;
    }
    return true;
  }

  // The first open is the arguments value itself: an object becomes the top frame, while an array
  // is skipped whole, which leaves `path` missing.
  bool open(bool is_object_value) {
    if (frames_.empty()) {
      is_object = is_object_value;
      push(is_object_value ? Frame::Kind::top : Frame::Kind::skip);
      return true;
    }
    const std::string_view found = is_object_value ? "map" : "sequence";
    switch (slot_of_next_value()) {
      case Slot::top_path:
        path.reset();
        path_error = invalid_type(found, kStringName);
        push(Frame::Kind::skip);
        break;
      case Slot::top_records:
        records_seen = true;
        records.clear();
        // A new `records` array clears any fault from an earlier `records` key, keeping
        // last-key-wins.
        records_error.reset();
        if (is_object_value) {
          records_error = invalid_type(found, kSequenceName);
          push(Frame::Kind::skip);
        } else {
          push(Frame::Kind::records);
        }
        break;
      case Slot::record:
        push(is_object_value ? Frame::Kind::record_object : Frame::Kind::record_array);
        break;
      case Slot::bytes:
        if (is_object_value) {
          fail_records(invalid_type(found, kSequenceName));
          push(Frame::Kind::skip);
        } else {
          // Starts the record's byte list afresh before its elements arrive through Slot::byte.
          current_record().bytes.clear();
          push(Frame::Kind::bytes);
        }
        break;
      case Slot::at_ms:
        fail_records(invalid_type(found, kU64Name));
        push(Frame::Kind::skip);
        break;
      case Slot::dir:
      case Slot::peer:
        fail_records(invalid_type(found, kStringName));
        push(Frame::Kind::skip);
        break;
      case Slot::byte:
        fail_records(invalid_type(found, kByteName));
        push(Frame::Kind::skip);
        break;
      case Slot::top_other:
      case Slot::ignore:
        push(Frame::Kind::skip);
        break;
    }
    return true;
  }

  // The frame is popped before it is checked, so the stack depth matches the parser's even on a
  // fault. Once a fault exists, finished records are no longer kept.
  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (records_error) return true;
    if (frame.kind == Frame::Kind::record_object) {
      // peer is optional. The first missing field is checked and reported in declaration order, so
      // a record lacking both at_ms and dir reports at_ms.
      for (const Field required : {Field::at_ms, Field::dir, Field::bytes}) {
        if ((frame.seen & (1U << static_cast<unsigned>(required))) == 0) {
          fail_records(fmt::format("missing field `{}`", kFieldKeys[static_cast<std::size_t>(required)]));
          return true;
        }
      }
      records.push_back(std::move(frame.record));
    } else if (frame.kind == Frame::Kind::record_array) {
      // Array records are positional and need exactly four elements; fewer leave fields unset, and
      // more were ignored on the way in.
      if (frame.count != kArrayFields) {
        fail_records(fmt::format("invalid length {}, expected {} with {} elements", frame.count,
                                 kRecordName, kArrayFields));
        return true;
      }
      records.push_back(std::move(frame.record));
    }
    return true;
  }

  void push(Frame::Kind kind) {
    frames_.push_back(Frame{});
    frames_.back().kind = kind;
  }

  std::vector<Frame> frames_;
};

// Wraps the text as a ManagerError invalid-request message.
std::string invalid_request(std::string_view reason) {
  return core::ManagerError::invalid_request(std::string(reason)).to_string();
}

}  // namespace

// Faults are reported in a fixed order: a syntax error first, then `path` missing or of the wrong
// type, then `records` missing, then the first fault inside `records`.
Expected<PcapExportArgs, std::string> read_pcap_export_args(std::string_view args_json) {
  ExportArgsSax reader;
  const bool parsed = nlohmann::json::sax_parse(args_json, &reader);
  if (!parsed) {
    // The hosts hand over JSON they have already parsed, so this is a host's fault.
    return unexpected(fmt::format("invalid args for command `{}`: {}", kCommand,
                                  reader.syntax_error.value_or("not JSON")));
  }
  if (!reader.path) {
    // If path was given but had the wrong type, its type error is reported instead of a missing
    // key.
    const std::string detail = reader.path_error.value_or(missing_key(kCommand, "path"));
    return unexpected(invalid_args("path", kCommand, detail));
  }
  if (!reader.records_seen) {
    return unexpected(invalid_args("records", kCommand, missing_key(kCommand, "records")));
  }
  if (reader.records_error) return unexpected(invalid_args("records", kCommand, *reader.records_error));
  return PcapExportArgs{std::move(*reader.path), std::move(reader.records)};
}

// Splits milliseconds into seconds and nanoseconds; for example 1234 gives 1 second and 234000000
// nanoseconds, and the nanoseconds are at most 999000000, which fits in 32 bits. Any dir other
// than "send" counts as inbound.
capture::CaptureRecord to_capture_record(const PcapRecord& record) {
  capture::CaptureRecord out;
  out.conversation = record.peer;
  out.timestamp.seconds = static_cast<std::int64_t>(record.at_ms / 1000);
  out.timestamp.nanos = static_cast<std::uint32_t>(record.at_ms % 1000 * 1'000'000);
  out.payload = capture::CapturePayload::copy_of(record.bytes);
  out.protocol = "debug-raw";
  out.direction = record.dir == "send" ? capture::CaptureDirection::Outbound
                                       : capture::CaptureDirection::Inbound;
  return out;
}

Expected<void, std::string> export_pcap(const std::string& path,
                                        const std::vector<PcapRecord>& records) {
  auto created = capture::PcapWriter::create(path, capture::PcapOptions{});
  if (!created) {
    return unexpected(invalid_request(fmt::format("create pcap '{}' failed: {}", path, created.error())));
  }
  std::unique_ptr<capture::PcapWriter> writer = std::move(created).value();
  // Counts records accepted by the writer, so a stop part-way through can be reported with its
  // numbers.
  std::size_t queued = 0;
  for (const PcapRecord& record : records) {
    // Waits for room: a long list must not lose records to a full queue.
    if (!writer->write_record_blocking(to_capture_record(record))) break;
    ++queued;
  }
  // Flush and close run even after an early stop, so the file is finished either way. A close
  // failure is reported ahead of the short count.
  writer->flush();
  auto closed = writer->close();
  if (!closed) {
    return unexpected(invalid_request(fmt::format("write pcap '{}' failed: {}", path, closed.error())));
  }
  if (queued != records.size()) {
    return unexpected(invalid_request(fmt::format("write pcap '{}' failed: {} of {} records not written",
                                                  path, records.size() - queued, records.size())));
  }
  return {};
}

}  // namespace nuvex::backend
