/*
 * Answers file dialogs from a folder during automation runs instead of showing them. Each call
 * pops the first line of the folder's "answers" file as the chosen path, with an empty line
 * meaning cancel. It then appends a JSON record of the request and its answer to "requests.jsonl".
 * The folder comes from the "--automation-dialogs=" option, which counts only when "--automation"
 * is also on the command line.
 */
#include "scripted_dialogs.hpp"

#include <nuvex/log/log.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace nuvex::shell::detail {
namespace {

constexpr const char* log_target = "nuvex_debug_app::shell";

// The first line of the answers file, and the file rewritten without it.
std::optional<std::string> next_answer(const std::filesystem::path& folder) {
  // For example, "a.pcap\n\nb.pcap" answers "a.pcap", then cancel, then "b.pcap", and after that
  // nothing; a missing or empty file also gives no answer.
  std::filesystem::path answers = folder / "answers";
  std::ifstream in(answers, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::string all = text.str();
  if (all.empty()) return std::nullopt;
  std::size_t end = all.find('\n');
  std::string first = all.substr(0, end);
  std::string rest = end == std::string::npos ? std::string() : all.substr(end + 1);
  std::filesystem::path temporary = folder / "answers.tmp";
  {
    // The rest goes to a temporary file that is renamed over the answers file, so the line is
    // consumed; the stream closes at the end of the block, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << rest;
  }
  std::error_code error;
  std::filesystem::rename(temporary, answers, error);
  // A failed rename is only logged: the answer is still returned, and the same line stays first
  // for the next call.
  if (error)
    NUVEX_WARN(log_target, "scripted dialog answers not rewritten",
               nuvex::log::err("error", error.message()));
  // Drops the carriage return left by CRLF line endings.
  if (!first.empty() && first.back() == '\r') first.pop_back();
  return first;
}

nlohmann::json request_record(FileDialogKind kind, const DialogOptions& options,
                              const std::optional<std::string>& answer) {
  nlohmann::json filters = nlohmann::json::array();
  for (const DialogFilter& filter : options.filters) {
    filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  }
  nlohmann::json record = nlohmann::json::object();
  record["kind"] = kind == FileDialogKind::save ? "save" : "open";
  record["title"] = options.title ? nlohmann::json(*options.title) : nlohmann::json(nullptr);
  record["defaultPath"] =
      options.default_path ? nlohmann::json(*options.default_path) : nlohmann::json(nullptr);
  record["filters"] = std::move(filters);
  record["answer"] = answer ? nlohmann::json(*answer) : nlohmann::json(nullptr);
  return record;
}

}  // namespace

std::string automation_option(int argc, char** argv, std::string_view option) {
  bool automation = false;
  std::string value;
  // Every argument is scanned, so the option's last occurrence wins and "--automation" may come
  // before or after it.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    std::string_view arg(argv[i]);
    if (arg == "--automation") automation = true;
    if (arg.starts_with(option)) value = std::string(arg.substr(option.size()));
  }
  return automation ? value : std::string();
}

std::string scripted_dialogs_folder(int argc, char** argv) {
  return automation_option(argc, argv, "--automation-dialogs=");
}

std::optional<std::string> take_scripted_answer(const std::filesystem::path& folder,
                                                FileDialogKind kind, const DialogOptions& options) {
  std::optional<std::string> answer = next_answer(folder);
  if (answer && answer->empty()) answer.reset();  // an empty line: cancelled
  std::ofstream requests(folder / "requests.jsonl", std::ios::binary | std::ios::app);
  // Invalid UTF-8 in a path or title is replaced rather than thrown on, and each record stays on
  // one line.
  requests << request_record(kind, options, answer)
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
           << '\n';
  NUVEX_INFO(log_target, "file dialog answered by the automation script",
             nuvex::log::text("answer", answer.value_or("")));
  return answer;
}

}  // namespace nuvex::shell::detail
