/*
 * Holds the fixed table of every command the backend can dispatch, and the lookup by name. Each
 * entry is built by channel_command, task_command or inline_command, which decides whether
 * dispatch spawns it as a task and whether it needs the manager. The Arg keys are the argument
 * field names, read in the order listed, and the first reading error is the answer.
 */
#include <nuvex/backend/commands.hpp>

#include "command_builders.hpp"
#include "handlers.hpp"

#include <array>

namespace nuvex::backend {
namespace {

using namespace detail;

// Every command of the page: its name, where it runs, its arguments in reading order and its
// handler. Adding a command is one entry here and its handler.
const std::array<Command, 21>& command_table() {
  // Built once on first use and kept for the program's life, so pointers from find_command and
  // references held by spawned tasks stay valid. The count 21 must change together with the
  // entries. compute_checksum takes a byte view into the arguments, which suits an inline command,
  // whose handler finishes before the arguments are dropped.
  static const std::array<Command, 21> table{
      channel_command("open_channel", open_channel, u64_arg("channelId"), channel_kind_arg("kind"),
                      text_arg("uri")),
      channel_command("close_channel", close_channel, u64_arg("channelId")),
      channel_command("send_bytes", send_bytes, u64_arg("channelId"), bytes_arg("bytes"),
                      optional_text_arg("target")),
      channel_command("disconnect_client", disconnect_client, u64_arg("channelId"),
                      u64_arg("clientId")),
      channel_command("start_loop_send", start_loop_send, u64_arg("channelId"), bytes_arg("bytes"),
                      u64_arg("intervalMs"), optional_text_arg("target")),
      channel_command("stop_loop_send", stop_loop_send, u64_arg("channelId")),
      channel_command("start_sequence_send", start_sequence_send, u64_arg("channelId"),
                      byte_lists_arg("payloads"), u64_arg("intervalMs"),
                      optional_text_arg("target")),
      channel_command("send_file", send_file, u64_arg("channelId"), text_arg("path"),
                      size_arg("chunkSize"), u64_arg("intervalMs"), optional_text_arg("target")),
      channel_command("cancel_file", cancel_file, u64_arg("channelId")),
      channel_command("channel_local_addr", channel_local_addr, u64_arg("channelId")),
      task_command("write_text_file", write_text_file_command, text_arg("path"),
                   text_arg("content")),
      task_command("read_text_file", read_text_file_command, text_arg("path")),
      inline_command("compute_checksum", compute_checksum, byte_view_arg("bytes"),
                     text_arg("kind")),
      inline_command("list_serial_ports", list_serial_ports),
      inline_command("export_pcap", export_pcap_command, text_arg("path"),
                     pcap_records_arg("records")),
      task_command("update_check", update_check, optional_text_arg("base"), text_arg("product"),
                   text_arg("channel"), text_arg("current")),
      task_command("update_download", update_download, text_arg("url"), text_arg("sha256"),
                   text_arg("filename"), optional_u64_arg("size")),
      task_command("update_apply", update_apply, text_arg("newPath")),
      inline_command("update_reveal", update_reveal, text_arg("path")),
      inline_command("update_open", update_open, text_arg("url")),
      inline_command("update_platform", update_platform),
  };
  return table;
}

}  // namespace

// A linear scan where the first match wins, so a duplicated name would hide later entries; an
// unknown name gives nullptr, which handle_command answers as not found.
const Command* find_command(std::string_view name) noexcept {
  for (const Command& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace nuvex::backend
