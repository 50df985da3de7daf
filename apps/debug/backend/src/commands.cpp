/*
 * Maps command names to the Command enum through kNames, where a name's index is its enum value,
 * and back. find_command rejects impossible lengths first and then scans; runs_inline picks out a
 * fixed set of commands.
 */
#include <nuvex/backend/commands.hpp>

#include <fmt/format.h>

#include <array>

namespace nuvex::backend {
namespace {

// In the order of Command.
constexpr std::array<std::string_view, 21> kNames{
    "open_channel",     "close_channel",   "send_bytes",        "disconnect_client",
    "start_loop_send",  "stop_loop_send",  "start_sequence_send", "send_file",
    "cancel_file",      "channel_local_addr", "write_text_file", "read_text_file",
    "compute_checksum", "list_serial_ports", "export_pcap",     "update_check",
    "update_download",  "update_apply",    "update_reveal",     "update_open",
    "update_platform",
};

// These are the lengths of "send_file" (9) and "start_sequence_send" (19). They must be changed
// whenever a shorter or longer name is added to kNames.
constexpr std::size_t kShortest = 9;
constexpr std::size_t kLongest = 19;

}  // namespace

// The scan goes in enum order, so the index found is cast straight to Command. This relies on
// kNames keeping the enum's order.
std::optional<Command> find_command(std::string_view name) noexcept {
  // Names of another length match nothing; within one length at most four names compare.
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].size() == name.size() && kNames[i] == name) return static_cast<Command>(i);
  }
  return std::nullopt;
}

std::string_view command_name(Command command) noexcept {
  // There is no bounds check, so `command` must be one of the declared enumerators.
  return kNames[static_cast<std::size_t>(command)];
}

bool runs_inline(Command command) noexcept {
  // Returns true for exactly these six commands and false for every other.
  switch (command) {
    case Command::ComputeChecksum:
    case Command::ListSerialPorts:
    case Command::ExportPcap:
    case Command::UpdateReveal:
    case Command::UpdateOpen:
    case Command::UpdatePlatform:
      return true;
    default:
      return false;
  }
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace nuvex::backend
