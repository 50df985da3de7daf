/*
 * Handlers that finish at once and turn a library call's result into an Answer: the given bytes
 * with their checksum appended, the list of serial ports, a pcap export, and the update helpers
 * that reveal a path, open a link or name the platform. Each takes the command context without
 * using it, and answers JSON text or an error message.
 */
#include "command_builders.hpp"
#include "handlers.hpp"

#include <nuvex/backend/args.hpp>
#include <nuvex/backend/checksum.hpp>
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/pcap_export.hpp>

#include <nuvex/transport/serial_port_list.hpp>
#include <nuvex/update/commands.hpp>

#include <fmt/format.h>

namespace nuvex::backend::detail {
namespace {

// An empty success answers JSON null; a failure answers its message as the error.
Answer from_update(const Expected<void, std::string>& result) {
  return result ? answer_null() : answer_error(result.error());
}

}  // namespace

Answer compute_checksum(CommandContext&, std::span<const std::uint8_t> bytes,
                        const std::string& kind_text) {
  const std::optional<ChecksumKind> kind = read_checksum_kind(kind_text);
  // An unknown kind name is echoed back through cut_echo, not as given.
  if (!kind) return answer_error(fmt::format("unknown checksum kind '{}'", cut_echo(kind_text)));
  // The bytes, then the checksum's bytes, written as one array without copying the bytes first.
  const std::vector<std::uint8_t> check = checksum_bytes(bytes, *kind);
  std::string out;
  // With no input bytes the answer is the checksum array alone, since the splice below would leave
  // a stray comma after an empty array.
  if (bytes.empty()) {
    append_json_bytes(out, check);
    return answer_json(std::move(out));
  }
  std::string tail;
  append_json_bytes(tail, check);
  append_json_bytes(out, bytes);
  // The splice relies on each array starting with '[' and ending with ']': the bytes' closing
  // bracket becomes a comma and the checksum array is appended without its opening bracket, so
  // [1,2] and [9] give [1,2,9].
  out.back() = ',';
  out.append(tail, 1);
  return answer_json(std::move(out));
}

Answer list_serial_ports(CommandContext&) {
  auto devices = transport::enumerate_serial_ports();
  if (!devices) return answer_error(devices.error().to_string());
  std::string out;
  JsonWriter json(out);
  json.begin_array();
  // Each port becomes an object with port_name and description, the description written through
  // optional_string.
  for (const transport::SerialPortEntry& entry : transport::serial_port_entries(*devices)) {
    json.begin_object();
    json.key("port_name");
    json.string(entry.port_name);
    json.key("description");
    json.optional_string(entry.description);
    json.end_object();
  }
  json.end_array();
  return answer_json(std::move(out));
}

Answer export_pcap_command(CommandContext&, const std::string& path,
                           const std::vector<PcapRecord>& records) {
  auto exported = export_pcap(path, records);
  return exported ? answer_null() : answer_error(std::move(exported).error());
}

Answer update_reveal(CommandContext&, const std::string& path) {
  return from_update(update::update_reveal(path));
}

Answer update_open(CommandContext&, const std::string& url) {
  return from_update(update::update_open(url));
}

Answer update_platform(CommandContext&) {
  return answer_json(json_string(update::update_platform()));
}

}  // namespace nuvex::backend::detail
