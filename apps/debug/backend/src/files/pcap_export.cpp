/*
 * Reads the export_pcap command's records from JSON and writes them to a pcap capture file. Each
 * record comes as an object with named keys or as a four-element array, and both forms go through
 * read_field, which fills a PcapRecord or returns an error message. export_pcap converts each
 * record to a capture record, feeds them to a PcapWriter on a duplicated descriptor of a
 * ReplacingFile, and commits the file only when every record was accepted and the writer closed
 * cleanly.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/pcap_export.hpp>

#include <nuvex/capture/pcap_writer.hpp>
#include <nuvex/core/io_error.hpp>
#include <nuvex/core/manager_error.hpp>

#include "replacing_file.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>

namespace nuvex::backend {
namespace {

constexpr std::string_view kCommand = "export_pcap";
constexpr std::string_view kRecordName = "struct PcapRecord";
// The array form must have exactly this many elements, one per Field before other.
constexpr std::size_t kArrayFields = 4;

// The four fields, in their declared order (the order missing ones are reported in).
enum class Field : std::uint8_t { at_ms, dir, peer, bytes, other };
// A key's index here is its Field value, so this order must match the enum.
constexpr std::array<std::string_view, 4> kFieldKeys{"atMs", "dir", "peer", "bytes"};

Field field_for_key(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (key == kFieldKeys[i]) return static_cast<Field>(i);
  }
  return Field::other;
}

// Reads one field's value into `record`; the reading error otherwise.
std::optional<std::string> read_field(Field field, JsonView value, PcapRecord& record) {
  switch (field) {
    case Field::at_ms:
      // Only non-negative integers are taken; a negative integer is a value error, anything else a
      // type error.
      if (value.kind() == JsonKind::unsigned_int) {
        record.at_ms = value.unsigned_value();
        return std::nullopt;
      }
      if (value.kind() == JsonKind::signed_int)
        return invalid_value(describe_json(value), kU64Name);
      return invalid_type(describe_json(value), kU64Name);
    case Field::dir:
      if (!value.is_string()) return invalid_type(describe_json(value), kStringName);
      record.dir = value.string();
      return std::nullopt;
    case Field::peer:
      // peer may be a string or null; null leaves record.peer as it was constructed.
      if (value.is_string()) {
        record.peer = std::string(value.string());
      } else if (!value.is_null()) {
        return invalid_type(describe_json(value), kStringName);
      }
      return std::nullopt;
    case Field::bytes: {
      auto bytes = read_byte_list(value);
      if (!bytes) return std::move(bytes).error();
      record.bytes = std::move(bytes).value();
      return std::nullopt;
    }
    // Unknown keys are skipped without error.
    case Field::other: return std::nullopt;
  }
  return std::nullopt;
}

// An object with the keys in any order (a key given twice fails), or an array of exactly four.
Expected<PcapRecord, std::string> read_record(JsonView value) {
  PcapRecord record;
  std::optional<std::string> error;
  if (value.is_object()) {
    // Bit n stands for Field n, so at_ms is 1, dir 2, peer 4 and bytes 8.
    unsigned seen = 0;  // fields met so far, one bit each
    value.for_each_member([&](std::string_view key, JsonView field_value) {
      const Field field = field_for_key(key);
      // Returning true keeps the member walk going; false stops it at the first duplicate or bad
      // value.
      if (field == Field::other) return true;
      const unsigned bit = 1U << static_cast<unsigned>(field);
      if ((seen & bit) != 0) {
        error = fmt::format("duplicate field `{}`", key);
        return false;
      }
      seen |= bit;
      error = read_field(field, field_value, record);
      return !error;
    });
    if (error) return unexpected(std::move(*error));
    // peer is optional; the first missing required field, in declared order, is the one reported.
    for (const Field required : {Field::at_ms, Field::dir, Field::bytes}) {
      if ((seen & (1U << static_cast<unsigned>(required))) == 0) {
        return unexpected(
            fmt::format("missing field `{}`", kFieldKeys[static_cast<std::size_t>(required)]));
      }
    }
    return record;
  }
  if (value.is_array()) {
    std::size_t index = 0;
    value.for_each_element([&](JsonView element) {
      // Elements past the fourth are counted but not read, so the length error names the true
      // count.
      if (index < kArrayFields) error = read_field(static_cast<Field>(index), element, record);
      ++index;
      return !error;
    });
    if (error) return unexpected(std::move(*error));
    // Three elements give "invalid length 3, expected struct PcapRecord with 4 elements".
    if (index != kArrayFields) {
      return unexpected(fmt::format("invalid length {}, expected {} with {} elements", index,
                                    kRecordName, kArrayFields));
    }
    return record;
  }
  return unexpected(invalid_type(describe_json(value), kRecordName));
}

std::string invalid_request(std::string_view reason) {
  return core::ManagerError::invalid_request(std::string(reason)).to_string();
}

}  // namespace

Expected<std::vector<PcapRecord>, std::string> read_pcap_records(JsonView value) {
  if (!value.is_array()) return unexpected(invalid_type(describe_json(value), kSequenceName));
  std::vector<PcapRecord> records;
  // Reading stops at the first bad record, and its error is the only one returned.
  records.reserve(value.size());
  std::optional<std::string> error;
  value.for_each_element([&](JsonView element) {
    auto record = read_record(element);
    if (record) {
      records.push_back(std::move(record).value());
    } else {
      error = std::move(record).error();
    }
    return !error;
  });
  if (error) return unexpected(std::move(*error));
  return records;
}

Expected<PcapExportArgs, std::string> read_pcap_export_args(std::string_view args_json) {
  const CommandArgs args = CommandArgs::from_text(args_json);
  const ArgReader reader(kCommand, args.value());
  // The path is read before the records, so a request with both wrong reports the path.
  auto path = reader.text("path");
  if (!path) return unexpected(std::move(path).error());
  auto records = reader.pcap_records("records");
  if (!records) return unexpected(std::move(records).error());
  return PcapExportArgs{std::move(path).value(), std::move(records).value()};
}

capture::CaptureRecord to_capture_record(const PcapRecord& record) {
  capture::CaptureRecord out;
  out.conversation = record.peer;
  // Milliseconds split into seconds and nanoseconds: 1234 ms gives 1 s and 234000000 ns.
  out.timestamp.seconds = static_cast<std::int64_t>(record.at_ms / 1000);
  out.timestamp.nanos = static_cast<std::uint32_t>(record.at_ms % 1000 * 1'000'000);
  out.payload = capture::CapturePayload::copy_of(record.bytes);
  out.protocol = "debug-raw";
  // Any dir other than exactly "send" counts as inbound.
  out.direction = record.dir == "send" ? capture::CaptureDirection::Outbound
                                       : capture::CaptureDirection::Inbound;
  return out;
}

Expected<void, std::string> export_pcap(const std::string& path,
                                        const std::vector<PcapRecord>& records) {
  const auto create_failed = [&](std::string_view why) {
    return unexpected(invalid_request(fmt::format("create pcap '{}' failed: {}", path, why)));
  };
  const auto write_failed = [&](std::string_view why) {
    return unexpected(invalid_request(fmt::format("write pcap '{}' failed: {}", path, why)));
  };
  // Saved as the text files are: into a temporary sibling that replaces the target only once
  // complete, so a failed export leaves the previous capture as it was.
  const std::filesystem::path target(path);
  // The target is checked before any folder is created, so a refused path creates nothing.
  if (auto refusal = detail::replace_refusal(target)) return create_failed(*refusal);
  // Missing parent folders are created; a bare file name has an empty parent and skips this.
  if (const std::filesystem::path parent = target.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return create_failed(core::IoError::from_error_code(error).to_string());
  }
  auto file = detail::ReplacingFile::create(target);
  if (!file) return create_failed(detail::os_text(file.error().error));
  // The writer gets a close-on-exec descriptor of its own, while the ReplacingFile keeps fd() for
  // the fsync and close in commit.
  const int writer_fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return create_failed(detail::os_text(errno));

  std::unique_ptr<capture::PcapWriter> writer =
      capture::PcapWriter::create_for(writer_fd, file->temp_path(), capture::PcapOptions{});
  // Counts the records the writer accepted; the first refusal stops the loop.
  std::size_t queued = 0;
  for (const PcapRecord& record : records) {
    // Waits for room: a long list must not lose records to a full queue.
    if (!writer->write_record_blocking(to_capture_record(record))) break;
    ++queued;
  }
  // Flush and close come before the count check, so a close error is reported ahead of missing
  // records.
  writer->flush();
  auto closed = writer->close();
  if (!closed) return write_failed(closed.error().to_string());
  // For example, 10 records with 7 accepted report "3 of 10 records not written".
  if (queued != records.size()) {
    return write_failed(
        fmt::format("{} of {} records not written", records.size() - queued, records.size()));
  }
  // Only here does the temporary file replace the target; on every earlier return the
  // ReplacingFile's destructor removes the temporary file.
  if (auto committed = file->commit(); !committed)
    return write_failed(detail::os_text(committed.error().error));
  return {};
}

}  // namespace nuvex::backend
