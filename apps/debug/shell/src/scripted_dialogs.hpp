#pragma once
// File dialogs answered from a folder instead of shown, for the window tests.
//
// A real dialog cannot be clicked through WebDriver, so with `--automation` the program may be
// started with `--automation-dialogs=FOLDER` as well. Each open or save dialog the page asks for
// is then answered, without showing anything, from FOLDER/answers: the first line is taken
// (and removed from the file) as the chosen path, an empty line means the user cancelled, and
// a missing or empty file also answers cancelled. Each dialog also appends one JSON line to
// FOLDER/requests.jsonl:
//   {"kind":"open"|"save","title":t|null,"defaultPath":p|null,
//    "filters":[{"name":n,"extensions":[...]}],"answer":path|null}
// so a test can check what the page offered. Without `--automation` the option is ignored.

#include "rules.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::shell::detail {

/// Which dialog to show.
enum class FileDialogKind : std::uint8_t { open, save };

/// The VALUE of `OPTION=VALUE` (`option` ends with '='; the last one counts), only when
/// `--automation` is given too; empty otherwise. The options that bend the window for tests
/// are read only through it, so that a user's command line can never turn them on alone.
std::string automation_option(int argc, char** argv, std::string_view option);

/// The folder of `--automation-dialogs=FOLDER`, only when `--automation` is given too; empty
/// otherwise (the real dialogs are shown).
std::string scripted_dialogs_folder(int argc, char** argv);

/// Takes the next answer from `folder` for one dialog and records the request; nothing when
/// the answer is "cancelled". Main thread only.
std::optional<std::string> take_scripted_answer(const std::filesystem::path& folder,
                                                FileDialogKind kind, const DialogOptions& options);

}  // namespace nuvex::shell::detail
