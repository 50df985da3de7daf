/*
 * Tests the scripted file dialogs used under automation. take_scripted_answer takes the next line
 * of the folder's "answers" file as the chosen path. An empty line, running out of lines or having
 * no answers file at all gives std::nullopt, the same as a cancel. Every call, cancels included,
 * appends its request and answer as one JSON line to "requests.jsonl". The second test checks that
 * the dialogs folder and the other automation options are reported only when --automation is also
 * given, before or after them.
 */
#include "scripted_dialogs.hpp"

#include <nuvex/test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nuvex::shell::detail::automation_option;
using nuvex::shell::detail::DialogFilter;
using nuvex::shell::detail::DialogOptions;
using nuvex::shell::detail::FileDialogKind;
using nuvex::shell::detail::scripted_dialogs_folder;
using nuvex::shell::detail::take_scripted_answer;

TEST(ScriptedDialogs, AnswersInTurnAndCancelsOnEmptyLinesOrNoAnswersLeft) {
  const nuvex::test_support::TempDir folder("nuvex-dialogs");
  // The empty second line cancels the second dialog, and the trailing \r of the third line is
  // stripped from its answer.
  nuvex::test_support::write_file(folder / "answers", "/tmp/a b.log\n\n/tmp/c.json\r\n");
  DialogOptions save;
  save.default_path = "debug-COM_3_main.log";
  save.filters = {DialogFilter{"Debug Log", {"log", "txt"}}};
  DialogOptions open;

  std::vector<std::optional<std::string>> answers;
  answers.push_back(take_scripted_answer(folder.path(), FileDialogKind::save, save));
  answers.push_back(take_scripted_answer(folder.path(), FileDialogKind::open, open));
  answers.push_back(take_scripted_answer(folder.path(), FileDialogKind::open, open));
  answers.push_back(take_scripted_answer(folder.path(), FileDialogKind::save, save));  // none left
  fs::remove(folder.path() / "answers");
  answers.push_back(
      take_scripted_answer(folder.path(), FileDialogKind::open, open));  // no file at all
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{
                         "/tmp/a b.log", std::nullopt, "/tmp/c.json", std::nullopt, std::nullopt}));

  // One line is logged per call, so the five calls give five lines even though the last two found
  // no answer.
  std::istringstream lines(nuvex::test_support::read_file(folder / "requests.jsonl"));
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(lines, line);)
    requests.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(requests.size(), 5u);
  // An unset title or default path is written as null, empty filters as [], and a cancel as a null
  // answer.
  EXPECT_EQ(requests[0], nlohmann::json::parse(
                             R"({"kind":"save","title":null,"defaultPath":"debug-COM_3_main.log",
      "filters":[{"name":"Debug Log","extensions":["log","txt"]}],"answer":"/tmp/a b.log"})"));
  EXPECT_EQ(requests[1],
            nlohmann::json::parse(
                R"({"kind":"open","title":null,"defaultPath":null,"filters":[],"answer":null})"));
  EXPECT_EQ(requests[2]["answer"], "/tmp/c.json");
}

TEST(ScriptedDialogs, AutomationOptionsOnlyWithAutomation) {
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    std::string site;
  };
  // Each case pairs arguments with the expected dialogs folder and update site; without
  // --automation both must come back empty.
  const Case cases[] = {
      {{"nuvex-debug", "--automation", "--automation-dialogs=/tmp/x"}, "/tmp/x", ""},
      {{"nuvex-debug", "--automation-dialogs=/tmp/x", "--automation"}, "/tmp/x", ""},
      {{"nuvex-debug", "--automation-dialogs=/tmp/x"}, "", ""},
      {{"nuvex-debug", "--automation"}, "", ""},
      {{"nuvex-debug", "--automation-update-site=http://127.0.0.1:9"}, "", ""},
      {{"nuvex-debug", "--automation-update-site=http://127.0.0.1:9", "--automation",
        "--automation-dialogs=/tmp/x"},
       "/tmp/x",
       "http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // argv needs mutable char*, so the strings are copied and their buffers pointed at; the copies
    // must outlive both calls.
    std::vector<std::string> copies = c.args;
    argv.reserve(copies.size());
    for (std::string& arg : copies) argv.push_back(arg.data());
    const int argc = static_cast<int>(argv.size());
    EXPECT_EQ(scripted_dialogs_folder(argc, argv.data()), c.folder);
    EXPECT_EQ(automation_option(argc, argv.data(), "--automation-update-site="), c.site);
  }
}
