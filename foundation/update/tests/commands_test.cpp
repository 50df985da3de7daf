// update_open, update_reveal, update_apply and update_platform; the desktop opener's processes.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nuvex/update/commands.hpp>
#include <nuvex/update/opener.hpp>

#include "../src/spawn.hpp"
#include "helpers.hpp"

namespace nuvex::update {
namespace {

namespace fs = std::filesystem;

// Records what it was asked to open; fails when told to.
class RecordingOpener : public Opener {
 public:
  Expected<void, std::string> open_url(const std::string& url) override {
    urls.push_back(url);
    if (failure) return unexpected(*failure);
    return {};
  }
  Expected<void, std::string> show_item(const fs::path& path) override {
    items.push_back(path);
    if (failure) return unexpected(*failure);
    return {};
  }
  std::vector<std::string> urls;
  std::vector<fs::path> items;
  std::optional<std::string> failure;
};

TEST(UpdateOpen, OpensOnlyWebAddresses) {
  RecordingOpener opener;
  for (const char* url : {"HTTPS://example.invalid/", "mailto:a@b", "file:///etc/passwd", "",
                          "-https://x", " https://x"}) {
    const auto result = update_open(url, opener);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string("非法链接: ") + url);
  }
  EXPECT_TRUE(opener.urls.empty());

  EXPECT_TRUE(update_open("https://x.invalid/software/nuvex-debug", opener).has_value());
  EXPECT_TRUE(update_open("http://x.invalid/a b", opener).has_value());
  EXPECT_EQ(opener.urls, (std::vector<std::string>{"https://x.invalid/software/nuvex-debug",
                                                   "http://x.invalid/a b"}));

  opener.failure = "No such file or directory";
  EXPECT_EQ(update_open("https://x.invalid/", opener).error(),
            "打开链接失败: No such file or directory");
}

// Each case below runs with the working directory set to the temporary folder. The relative paths
// must come back joined to that folder. This holds even for "-R" and "--help.deb", which do not
// exist, so a name starting with a dash always reaches the opener behind a leading "/".
TEST(UpdateReveal, PassesAnAbsolutePathNeverAnOption) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.deb", "x");
  fs::create_symlink(dir.path() / "a.deb", dir.path() / "link.deb");
  // The temporary folder may itself lie behind a symbolic link, so the expected paths use its
  // canonical form, the same form update_reveal produces once it resolves a relative path.
  const fs::path canonical_dir = fs::canonical(dir.path());
  const fs::path cwd = fs::current_path();
  // The relative cases resolve against the current directory, so it is moved into the temporary
  // folder here and put back before the failure check.
  fs::current_path(dir.path());
  RecordingOpener opener;
  const struct {
    std::string path;
    fs::path shown;
  } cases[] = {
      {"a.deb", canonical_dir / "a.deb"},     // relative, existing
      {"link.deb", canonical_dir / "a.deb"},  // links resolved
      {"-R", canonical_dir / "-R"},           // would be an option as it stands
      {"--help.deb", canonical_dir / "--help.deb"},
      {"/no/such/file.deb", "/no/such/file.deb"},  // missing: absolute as it stands
  };
  // Clearing the record each round means exactly one show_item call per update_reveal is checked.
  // An existing link is resolved to its target. A missing absolute path is handed over unchanged.
  for (const auto& c : cases) {
    opener.items.clear();
    EXPECT_TRUE(update_reveal(c.path, opener).has_value()) << c.path;
    ASSERT_EQ(opener.items.size(), 1u);
    EXPECT_EQ(opener.items[0], c.shown) << c.path;
  }
  fs::current_path(cwd);
  // Once the opener fails, update_reveal puts its own prefix before the opener's text instead of
  // returning success.
  opener.failure = "Permission denied";
  EXPECT_EQ(update_reveal("/x", opener).error(), "打开目录失败: Permission denied");
}

// update_apply is checked to refuse with a fixed message and to leave the given package untouched.
// Reading it back afterwards shows it was neither moved nor rewritten.
TEST(UpdateApply, AlwaysRefusesAndLeavesTheFileAlone) {
  test::TempDir dir;
  test::write_file(dir.path() / "new.deb", "package");
  const auto result = update_apply((dir.path() / "new.deb").string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "一键更新目前仅 Windows 免安装版;macOS 请下载包解压覆盖旧 .app,Linux 双击 .deb 安装");
  EXPECT_EQ(test::read_file(dir.path() / "new.deb"), "package");
  // The expected platform name ties these tests to a Linux build.
  EXPECT_EQ(update_platform(), "linux");
  // check_task_failed maps a failed check task to an Invalid outcome carrying a fixed text.
  EXPECT_EQ(check_task_failed(), UpdateOutcome(Invalid{"升级检查任务失败"}));
}

// Waits for a helper's record to end with `last_line` (the helpers run apart from the test),
// then gives the whole record.
std::string wait_for_record(const fs::path& path, std::string_view last_line) {
  // The helpers are separate processes that finish on their own time, so the file is read again on
  // every poll. The last read is captured by reference and returned.
  std::string record;
  test_support::wait_until([&] {
    record = test::read_file(path);
    return record.ends_with(last_line);
  });
  return record;
}

// The shebang makes the fake helper run through /bin/sh. owner_all gives the owner read, write and
// execute, which a PATH lookup needs in order to start it.
void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// update_open and update_reveal without an opener argument use the desktop opener, which starts
// the helpers by name. Setting PATH to the temporary folder means only the fake xdg-open and gdbus
// are found.
TEST(DesktopOpener, StartsTheHelpersFromArgvWithoutAShell) {
  test::TempDir bin;
  const fs::path log = bin.path() / "log";
  // each fake helper appends its arguments, one per line, then a marker
  write_script(bin.path() / "xdg-open",
               R"(for a in "$@"; do echo "xdg-open:$a" >> )" + log.string() + "; done\n");
  write_script(bin.path() / "gdbus",
               R"(for a in "$@"; do echo "gdbus:$a" >> )" + log.string() + "; done\nexit 1\n");
  test::EnvOverride path("PATH", bin.path().string());

  // The address contains ";", a space and "$(id)". The log line shows it as one unchanged
  // argument, which proves no shell split or expanded it.
  ASSERT_TRUE(update_open("https://x.invalid/a;b c$(id)").has_value());
  EXPECT_EQ(wait_for_record(log, "xdg-open:https://x.invalid/a;b c$(id)\n"),
            "xdg-open:https://x.invalid/a;b c$(id)\n");
  // Removing the log lets the next record hold only what update_reveal started.
  fs::remove(log);

  // the D-Bus call fails here, so the parent folder is opened instead (never the file)
  ASSERT_TRUE(update_reveal("/tmp/a dir/it's.deb").has_value());
  // The fake gdbus exits with status 1, and that is what makes update_reveal fall back to
  // xdg-open. Waiting for the fallback's line therefore also waits for gdbus to have finished
  // writing.
  const std::string record = wait_for_record(log, "xdg-open:/tmp/a dir\n");
  EXPECT_THAT(record, ::testing::HasSubstr("gdbus:org.freedesktop.FileManager1.ShowItems\n"));
  // The item is passed to gdbus as a file URI with a space and an apostrophe percent-encoded: " "
  // becomes %20 and "'" becomes %27.
  EXPECT_THAT(record, ::testing::HasSubstr("gdbus:['file:///tmp/a%20dir/it%27s.deb']\n"));
  // The fallback runs last, and its argument is the parent folder "/tmp/a dir", not the package
  // itself.
  EXPECT_THAT(record, ::testing::EndsWith("xdg-open:/tmp/a dir\n"));
}

// Waits until no helper runs; only a hang fails.
void wait_until_no_helper_runs() {
  // The poll only waits. The assertion afterwards turns a count that never falls to zero into a
  // failure.
  test_support::wait_until([] { return detail::running_helpers() == 0; });
  ASSERT_EQ(detail::running_helpers(), 0);
}

// The fake xdg-open loops until the release file exists, so every call leaves a helper running.
// The four started calls include a reveal: with no gdbus on PATH it goes straight to xdg-open.
TEST(DesktopOpener, AtMostFourHelpersRunAndACallBeyondIsRefused) {
  test::TempDir bin;
  const fs::path release = bin.path() / "release";
  // a helper that keeps running until the test lets it go (no gdbus: reveal opens the folder)
  write_script(bin.path() / "xdg-open",
               "while [ ! -e " + release.string() + " ]; do sleep 0.02; done\n");
  test::EnvOverride path("PATH", bin.path().string());
  // Helpers started by the earlier tests may still be running and would count against the limit.
  wait_until_no_helper_runs();  // helpers of earlier tests

  ASSERT_TRUE(update_open("https://x.invalid/1").has_value());
  ASSERT_TRUE(update_reveal("/tmp/a.deb").has_value());
  ASSERT_TRUE(update_open("https://x.invalid/3").has_value());
  ASSERT_TRUE(update_open("https://x.invalid/4").has_value());
  // Once four helpers are running, a fifth open or reveal is refused with the limit text. The
  // count is unchanged afterwards, so a refused call starts nothing.
  EXPECT_EQ(detail::running_helpers(), 4);
  EXPECT_EQ(update_open("https://x.invalid/5").error(),
            "打开链接失败: 已有 4 个辅助程序在运行,请稍后再试");
  EXPECT_EQ(update_reveal("/tmp/b.deb").error(),
            "打开目录失败: 已有 4 个辅助程序在运行,请稍后再试");
  EXPECT_EQ(detail::running_helpers(), 4);

  // Creating the file lets all four helpers exit. The file is then removed so the next helper
  // blocks again. That open succeeding shows the freed slots can be used again, and the second
  // release keeps any helper from outliving the test.
  test::write_file(release, "");
  wait_until_no_helper_runs();
  fs::remove(release);
  EXPECT_TRUE(update_open("https://x.invalid/again").has_value());
  test::write_file(release, "");
  wait_until_no_helper_runs();
}

// With an empty PATH no helper can be started, and the spawn error text is passed on under each
// command's prefix. For reveal this holds even though both gdbus and xdg-open are missing.
TEST(DesktopOpener, AMissingHelperIsReported) {
  test::TempDir empty;
  test::EnvOverride path("PATH", empty.path().string());
  EXPECT_EQ(update_open("https://x.invalid/").error(), "打开链接失败: No such file or directory");
  EXPECT_EQ(update_reveal("/tmp").error(), "打开目录失败: No such file or directory");
}

}  // namespace
}  // namespace nuvex::update
