#pragma once
// The 21 command names the page may call, and where each one runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// One of the page's commands.
enum class Command : std::uint8_t {
  OpenChannel,
  CloseChannel,
  SendBytes,
  DisconnectClient,
  StartLoopSend,
  StopLoopSend,
  StartSequenceSend,
  SendFile,
  CancelFile,
  ChannelLocalAddr,
  WriteTextFile,
  ReadTextFile,
  ComputeChecksum,
  ListSerialPorts,
  ExportPcap,
  UpdateCheck,
  UpdateDownload,
  UpdateApply,
  UpdateReveal,
  UpdateOpen,
  UpdatePlatform,
};

/// The command a name stands for: an exact, case-sensitive match of the whole name.
std::optional<Command> find_command(std::string_view name) noexcept;

/// The command's name, e.g. "open_channel".
std::string_view command_name(Command command) noexcept;

/// True for the six commands answered on the host's main thread (compute_checksum,
/// list_serial_ports, export_pcap, update_reveal, update_open, update_platform).
bool runs_inline(Command command) noexcept;

/// The answer to a name that is no command: "Command {} not found".
std::string command_not_found(std::string_view name);

}  // namespace nuvex::backend
