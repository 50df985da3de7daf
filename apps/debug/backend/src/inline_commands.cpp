/*
 * Runs the six commands that answer on the calling thread. ExportPcap, ListSerialPorts and
 * UpdatePlatform are dispatched before any parse: the pcap export reads the argument text itself,
 * and the other two take no arguments. The rest parse args_json once, and an ArgReader named after
 * the command reads their arguments, each error becoming an error answer. A command outside these
 * six falls through to command_not_found.
 */
#include "handlers.hpp"

#include <nuvex/backend/checksum.hpp>
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/pcap_export.hpp>

#include <nuvex/transport/serial_port_list.hpp>
#include <nuvex/update/commands.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nuvex::backend::detail {
namespace {

// Success answers null; a failure answers its error text.
Answer from_update(const Expected<void, std::string>& result) {
  return result ? answer_null() : answer_error(result.error());
}

Answer compute_checksum(const ArgReader& args) {
  auto bytes = args.bytes("bytes");
  if (!bytes) return answer_error(bytes.error());
  auto kind_text = args.text("kind");
  if (!kind_text) return answer_error(kind_text.error());
  const std::optional<ChecksumKind> kind = read_checksum_kind(*kind_text);
  // The kind text is echoed in quotes, e.g. kind "abc" gives "unknown checksum kind 'abc'".
  if (!kind) return answer_error(fmt::format("unknown checksum kind '{}'", *kind_text));
  std::string out;
  append_json_bytes(out, append_checksum(*bytes, *kind));
  return answer_json(std::move(out));
}

Answer list_serial_ports() {
  auto devices = transport::enumerate_serial_ports();
  if (!devices) return answer_error(devices.error().to_string());
  std::string out;
  JsonWriter json(out);
  json.begin_array();
  // Each entry becomes an object with port_name and description, the latter written through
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

Answer export_pcap_command(const std::string& args_json) {
  auto args = read_pcap_export_args(args_json);
  // Argument errors and export errors both become error answers; success answers null.
  if (!args) return answer_error(std::move(args).error());
  auto exported = export_pcap(args->path, args->records);
  return exported ? answer_null() : answer_error(std::move(exported).error());
}

}  // namespace

Answer run_inline_command(CommandContext&, Command command, const std::string& args_json) {
  if (command == Command::ExportPcap) return export_pcap_command(args_json);
  if (command == Command::ListSerialPorts) return list_serial_ports();
  if (command == Command::UpdatePlatform) return answer_json(json_string(update::update_platform()));

  // With no callback and exceptions turned off, malformed text gives a discarded value instead of
  // throwing.
  const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  const ArgReader reader(command_name(command), args);
  switch (command) {
    case Command::ComputeChecksum: return compute_checksum(reader);
    case Command::UpdateReveal: {
      auto path = reader.text("path");
      if (!path) return answer_error(path.error());
      return from_update(update::update_reveal(*path));
    }
    case Command::UpdateOpen: {
      auto url = reader.text("url");
      if (!url) return answer_error(url.error());
      return from_update(update::update_open(*url));
    }
    default: break;
  }
  // Reached by any command not handled above.
  return answer_error(command_not_found(command_name(command)));
}

}  // namespace nuvex::backend::detail
