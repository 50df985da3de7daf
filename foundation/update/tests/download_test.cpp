// The release download: digest and name rules, resume, restart, 416, verification, locking.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <thread>

#include <nuvex/log/log.hpp>
#include <nuvex/update/commands.hpp>
#include <nuvex/update/download.hpp>
#include <nuvex/update/testing/test_server.hpp>

#include "helpers.hpp"

namespace nuvex::update {
namespace {

namespace fs = std::filesystem;
using test_support::TestConnection;
using test_support::TestHeaders;
using test_support::TestRequest;
using test_support::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records the progress events of one download.
struct Events {
  // Guards seen in case the callback runs on a thread other than the one that reads the events
  // afterwards.
  std::mutex mutex;
  std::vector<UpdateProgress> seen;
  // The returned callback captures this, so the Events object must outlive the download that
  // reports into it.
  ProgressFn fn() {
    return [this](const UpdateProgress& progress) {
      std::lock_guard guard(mutex);
      seen.push_back(progress);
    };
  }
};

// normalize_digest accepts exactly 64 hex digits and folds them to lower case. Surrounding
// whitespace is trimmed, including U+3000 and a newline, and an optional lower-case "sha256:"
// prefix is dropped. A space after the prefix, an upper-case prefix, 63 or 65 digits, a non-hex
// digit or the empty text all give nullopt.
TEST(DownloadRules, NormalisesTheDigestText) {
  const std::string hex(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {hex, hex},
      {" \tsha256:" + upper + "\u3000\n",
       "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"sha256: " + hex, std::nullopt},
      {"SHA256:" + hex, std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_digest(c.text), c.expected) << c.text;
}

// sanitize_file_name keeps only the last component, treating both "/" and "\" as separators. It
// drops characters such as spaces and CJK letters and trims leading and trailing dots. When
// nothing is left it falls back to "nuvex-update.bin", and a leading dash is kept.
// partial_path_for replaces only the last extension with ".part" and appends it when there is
// none, so "nuvex-0.2.0.dmg" becomes "nuvex-0.2.0.part".
TEST(DownloadRules, SanitisesTheFileNameAndDerivesThePartialFile) {
  const struct {
    const char* wished;
    const char* name;
    const char* partial;
  } cases[] = {
      {"../../x.dmg", "x.dmg", "x.part"},
      {"a\\b.zip", "b.zip", "b.part"},
      {"版本 1.dmg", "1.dmg", "1.part"},
      {"a b.dmg", "ab.dmg", "ab.part"},
      {".hidden.", "hidden", "hidden.part"},
      {"...", "nuvex-update.bin", "nuvex-update.part"},
      {"", "nuvex-update.bin", "nuvex-update.part"},
      {"nuvex-0.2.0.dmg", "nuvex-0.2.0.dmg", "nuvex-0.2.0.part"},
      {"release", "release", "release.part"},
      {"-rf", "-rf", "-rf.part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.wished), c.name) << c.wished;
    EXPECT_EQ(partial_path_for(fs::path("/d") / c.name), fs::path("/d") / c.partial) << c.wished;
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  // dest and partial follow the partial_path_for rule checked above, so each test can inspect both
  // files by name.
  fs::path dest() const { return dir_.path() / "nuvex-0.2.0.dmg"; }
  fs::path partial() const { return dir_.path() / "nuvex-0.2.0.part"; }

  // Wraps download_update with the loopback client settings. A null events pointer becomes an
  // empty ProgressFn, and the manifest size is passed through unchanged.
  Expected<std::string, std::string> download(
      const std::string& url, const std::string& digest, Events* events = nullptr,
      std::chrono::milliseconds read_timeout = test_support::patience,
      std::optional<std::uint64_t> manifest_size = std::nullopt) {
    return download_update(url, digest, dest(), events != nullptr ? events->fn() : ProgressFn{},
                           test::loopback_config(TrustRoots::builtin(), read_timeout),
                           manifest_size);
  }

  test::TempDir dir_;
  // 200000 patterned bytes: more than three 65536-byte chunks, and any misplaced byte changes the
  // digest.
  const std::string content_ = test::pattern(200000);
};

// A malformed digest, an empty digest, or a scheme other than lower-case http or https is refused
// before any connection or file is made. The empty request list and the empty folder show this.
TEST_F(DownloadTest, RefusesABadDigestOrAddressBeforeAnyRequestOrFile) {
  TestServer server([this](const TestRequest& request, TestConnection& connection) {
    test_support::serve_content(request, connection, content_);
  });
  const std::string good = test::sha256_hex(content_);
  const struct {
    std::string url;
    std::string digest;
    std::string error;
  } cases[] = {
      {server.url("/a"), "sha256: " + good, "校验值格式非法,拒绝下载"},
      {server.url("/a"), "", "校验值格式非法,拒绝下载"},
      {"ftp://127.0.0.1/a", good, "非法下载地址: ftp://127.0.0.1/a"},
      {"HTTPS://127.0.0.1/a", good, "非法下载地址: HTTPS://127.0.0.1/a"},
  };
  for (const auto& c : cases) {
    const auto result = download(c.url, c.digest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The server answers 200 with the whole body whatever Range asks for, which is the normal path for
// a fresh download.
TEST_F(DownloadTest, AFreshDownloadReportsEachChunkAndRenamesAfterTheMatch) {
  TestServer server([this](const TestRequest&, TestConnection& connection) {
    connection.respond(200, {}, content_);  // a server that ignores Range
  });
  Events events;
  const auto result =
      download(server.url("/nuvex-0.2.0.dmg"), "sha256:" + test::sha256_hex(content_), &events);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, dest().string());
  EXPECT_EQ(test::read_file(dest()), content_);
  EXPECT_FALSE(fs::exists(partial()));
  // The downloaded file must carry no execute bit for owner, group or others.
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(fs::status(dest()).permissions() & exec,
            fs::perms::none);  // nothing downloaded is runnable

  ASSERT_EQ(server.requests().size(), 1u);
  // Even a fresh download sends "bytes=0-", so a server that supports ranges answers the same way
  // for a fresh start and a resume. No User-Agent header is sent.
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=0-");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), std::nullopt);

  // Each event keeps the same total, grows strictly, and advances by at most 65536 bytes. With
  // 200000 bytes that is at least four events (200000 / 65536 ≈ 3.05), and the last one must equal
  // the full size.
  ASSERT_GE(events.seen.size(), 4u);  // at least ceil(200000 / 65536) chunks
  std::uint64_t before = 0;
  for (const auto& event : events.seen) {
    EXPECT_EQ(event.total, content_.size());
    EXPECT_GT(event.downloaded, before);
    EXPECT_LE(event.downloaded - before, 65536u);
    before = event.downloaded;
  }
  EXPECT_EQ(before, content_.size());
}

// The first answer announces 200000 bytes but sends 100000 and closes, so the client sees a short
// body. Later answers honour Range.
TEST_F(DownloadTest, AnInterruptedDownloadResumesFromThePartialFile) {
  std::atomic<int> calls{0};
  TestServer server([&](const TestRequest& request, TestConnection& connection) {
    if (calls++ == 0) {  // the first answer breaks off after 100000 bytes
      connection.send(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", content_.size()));
      connection.send(std::string_view(content_).substr(0, 100000));
      return;
    }
    test_support::serve_content(request, connection, content_);
  });
  const std::string digest = test::sha256_hex(content_);
  const auto broken = download(server.url("/f"), digest);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), StartsWith("下载中断: "));
  // The bytes received before the break stay in the partial file for the next call.
  EXPECT_EQ(test::read_file(partial()), content_.substr(0, 100000));

  Events events;
  const auto resumed = download(server.url("/f"), digest, &events);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  // The second call asks from the partial file's size. Its first event is already above 100000, so
  // progress counts the bytes on disk as well as the new ones.
  EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=100000-");
  EXPECT_EQ(test::read_file(dest()), content_);
  ASSERT_FALSE(events.seen.empty());
  EXPECT_GT(events.seen.front().downloaded, 100000u);
  EXPECT_EQ(events.seen.back(), (UpdateProgress{content_.size(), content_.size()}));
}

TEST_F(DownloadTest, TheTotalComesFromContentRangeThenContentLength) {
  const std::string content = test::pattern(1000, 7);
  const std::string rest = content.substr(400);
  const struct {
    const char* name;
    bool partial_first;  // 400 good bytes on disk before the call
    int status;
    TestHeaders headers;
    std::string body;
    bool with_length;
    std::uint64_t total;
  } cases[] = {
      {"fresh 200", false, 200, {}, content, true, 1000},
      {"206 with range", true, 206, {{"Content-Range", "bytes 400-999/1000"}}, rest, true, 1000},
      {"206 length only", true, 206, {}, rest, true, 1000},
      {"206 range of unknown size",
       true,
       206,
       {{"Content-Range", "bytes 400-999/*"}},
       rest,
       true,
       1000},
      {"200 restarts", true, 200, {}, content, true, 1000},
      {"fresh without size", false, 200, {}, content, false, 0},
      {"206 without size", true, 206, {}, rest, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](const TestRequest&, TestConnection& connection) {
      if (c.with_length) {
        connection.respond(c.status, c.headers, c.body);
        return;
      }
      // Without a length, the head carries Connection: close and the body ends only when the
      // server closes the connection.
      std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", c.status);
      for (const auto& [name, value] : c.headers) head += fmt::format("{}: {}\r\n", name, value);
      connection.send(head + "\r\n" + c.body);  // the body ends when the connection does
    });
    // dest is removed between cases so each one must produce it anew rather than find the previous
    // result.
    fs::remove(dest());
    // The first 400 bytes are correct, so a resumed body of 600 completes the file.
    if (c.partial_first) test::write_file(partial(), content.substr(0, 400));
    Events events;
    const auto result = download(server.url("/f"), test::sha256_hex(content), &events);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(test::read_file(dest()), content);
    ASSERT_FALSE(events.seen.empty());
    for (const auto& event : events.seen) EXPECT_EQ(event.total, c.total);
    EXPECT_EQ(events.seen.back().downloaded, 1000u);
    // The Range header reflects whatever partial file was on disk: 400 bytes gives "bytes=400-".
    EXPECT_EQ(server.requests().at(0).header("Range"), c.partial_first ? "bytes=400-" : "bytes=0-");
  }
}

TEST_F(DownloadTest, A416AcceptsOnlyACompleteCorrectPartialFile) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    connection.respond(416, {{"Content-Range", "bytes */1000"}}, "");
  });
  const std::string content = test::pattern(1000, 3);
  const std::string digest = test::sha256_hex(content);

  test::write_file(partial(), content);
  Events events;
  const auto complete = download(server.url("/f"), digest, &events);
  ASSERT_TRUE(complete.has_value()) << complete.error();
  EXPECT_EQ(test::read_file(dest()), content);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_TRUE(events.seen.empty());

  test::write_file(partial(), test::pattern(1000, 4));
  const auto wrong = download(server.url("/f"), digest);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "半成品校验失败,请重新下载");
  EXPECT_FALSE(fs::exists(partial()));

  const auto absent = download(server.url("/f"), digest);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "下载失败: HTTP 416");
}

// A digest mismatch reports the expected and actual digests and removes both files. The next call
// therefore starts again from byte 0.
TEST_F(DownloadTest, AMismatchDeletesThePartialFileAndTheNextCallStartsOver) {
  TestServer server([this](const TestRequest& request, TestConnection& connection) {
    test_support::serve_content(request, connection, content_);
  });
  const std::string wrong(64, 'e');
  const auto result = download(server.url("/f"), wrong);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            fmt::format("sha256 校验失败: 期望 {}, 实得 {}", wrong, test::sha256_hex(content_)));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(dest()));

  ASSERT_TRUE(download(server.url("/f"), test::sha256_hex(content_)).has_value());
  EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=0-");
}

// Chunks of `size` bytes with the chunked framing, up to 64 MiB: "endless" for a client that
// stops at the announced size, and still an end should it not.
void send_chunks(TestConnection& connection, std::string_view chunk) {
  // Framing: hex size, CRLF, data, CRLF. A 4096-byte chunk is announced as "1000".
  const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  // The loop stops early once a send fails because the client has hung up. Otherwise it ends after
  // 64 MiB with the zero-size terminator.
  for (std::size_t sent = 0; sent < std::size_t{64} * 1024 * 1024; sent += chunk.size()) {
    if (!connection.send(framed)) return;
  }
  connection.send("0\r\n\r\n");
}

// Each case sends more than 1000 bytes in its own way: a chunked body that ignores its
// Content-Length, a body to the close after a Content-Range total, a resumed 206, a chunked body
// of no size capped only by the manifest, and a server total of 6000 capped by the manifest's
// 1000. Every case must stop at 1000 with the same error and delete the partial file.
TEST_F(DownloadTest, ABodyLongerThanAnnouncedStopsThereAndLeavesNoPartialFile) {
  const std::string content = test::pattern(1000, 5);
  const std::string chunk = test::pattern(4096, 6);
  const struct {
    const char* name;
    bool partial_first;  // 400 bytes on disk before the call
    std::string head;
    bool endless;  // chunked until the client goes; else `content` then 5000 bytes more
    std::optional<std::uint64_t> manifest_size;
  } cases[] = {
      {"chunked body with a Content-Length", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1000\r\n\r\n", true,
       std::nullopt},
      {"body to the close with a Content-Range total", false,
       "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-999/1000\r\nConnection: close\r\n\r\n", false,
       std::nullopt},
      {"resumed body to the close", true,
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 400-999/1000\r\nConnection: close\r\n\r\n",
       false, std::nullopt},
      {"endless body of no size, the manifest's size", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 1000},
      {"server announcing more than the manifest", false,
       "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-5999/6000\r\nConnection: close\r\n\r\n", false,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const TestRequest&, TestConnection& connection) {
      connection.send(c.head);
      // The endless cases only stream chunks, and the handler returns when send_chunks returns.
      if (c.endless) return send_chunks(connection, chunk);
      // The rest of the correct content, from 400 on a resume, followed by 5000 extra bytes beyond
      // the announced size.
      connection.send(std::string_view(content).substr(c.partial_first ? 400 : 0));
      connection.send(test::pattern(5000, 9));
    });
    if (c.partial_first) test::write_file(partial(), content.substr(0, 400));
    Events events;
    const auto result = download(server.url("/f"), test::sha256_hex(content), &events,
                                 test_support::patience, c.manifest_size);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "下载超出声明的大小 1000 字节,已删除半成品");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(dest()));
    // No event goes past 1000, so the overrun is caught at the limit rather than after the extra
    // bytes are counted.
    for (const auto& event : events.seen) EXPECT_LE(event.downloaded, 1000u);
  }
}

// A zero-byte body still goes through the digest check. It fails against an arbitrary digest and
// succeeds against the digest of the empty string, leaving an empty dest.
TEST_F(DownloadTest, AnEmptyBodyEndsInTheDigestCheck) {
  TestServer server(
      [](const TestRequest&, TestConnection& connection) { connection.respond(200, {}, ""); });
  const auto refused = download(server.url("/f"), std::string(64, '0'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), StartsWith("sha256 校验失败: "));
  const auto accepted = download(server.url("/f"), test::sha256_hex(""));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(fs::file_size(dest()), 0u);
}

// An error status is reported with its number. The body "missing" is ignored.
TEST_F(DownloadTest, ErrorStatusesAndNetworkFailuresKeepTheirTexts) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    connection.respond(404, {}, "missing");
  });
  EXPECT_EQ(download(server.url("/f"), std::string(64, '0')).error(), "下载失败: HTTP 404");
  // port 1 on loopback: nothing listens
  EXPECT_THAT(download("http://127.0.0.1:1/f", std::string(64, '0')).error(),
              StartsWith("下载失败: "));
}

// The server sends 5000 bytes and then stays silent. The 300 ms read timeout ends the wait as an
// interruption, with the timeout in the text, and the bytes already received are kept.
TEST_F(DownloadTest, AStallMidBodyIsAnInterruptionAfterTheReadTimeOut) {
  TestServer server([this](const TestRequest&, TestConnection& connection) {
    connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", content_.size()));
    connection.send(std::string_view(content_).substr(0, 5000));
    connection.wait_for_close(test_support::patience);
  });
  const auto result = download(server.url("/f"), test::sha256_hex(content_), nullptr,
                               std::chrono::milliseconds(300));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "下载中断: Operation timed out: nothing received for 300 ms");
  EXPECT_EQ(test::read_file(partial()), content_.substr(0, 5000));  // kept for a resume
}

// dest is a folder with something inside it, so renaming the verified partial file onto it fails
// with the rename prefix.
TEST_F(DownloadTest, ARenameOntoAFolderFailsWithItsText) {
  TestServer server([this](const TestRequest& request, TestConnection& connection) {
    test_support::serve_content(request, connection, content_);
  });
  fs::create_directories(dest() / "inside");
  const auto result = download(server.url("/f"), test::sha256_hex(content_));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("落名失败: "));
}

TEST_F(DownloadTest, TwoDownloadsIntoOnePartialFileTakeTurns) {
  // Interleaved, each would hash only what it streamed while the file mixed both.
  TestServer server([this](const TestRequest& request, TestConnection& connection) {
    // The server answers 200 from byte 0, or 206 from the requested start. It sends 20000-byte
    // pieces with 10 ms pauses so that two unlocked downloads would overlap.
    const std::uint64_t start = request.range_start().value_or(0);
    const std::string_view rest = std::string_view(content_).substr(start);
    connection.send(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                start == 0 ? 200 : 206, rest.size()));
    for (std::size_t at = 0; at < rest.size(); at += 20000) {
      if (!connection.send(rest.substr(at, 20000))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string digest = test::sha256_hex(content_);
  std::mutex mutex;
  std::vector<int> order;  // which download each progress event came from
  // Each result starts as an error, so a thread that never assigned one shows up as a failure.
  std::vector<Expected<std::string, std::string>> results(2, unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = download_update(
          server.url("/f"), digest, dest(),
          [&, i](const UpdateProgress&) {
            std::lock_guard guard(mutex);
            order.push_back(i);
          },
          test::loopback_config());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(test::read_file(dest()), content_);
  ASSERT_FALSE(order.empty());
  // inner_product compares each event with the one before and counts the changes. For order
  // 0,0,0,1,1 that is one switch, meaning one download reported everything before the other began.
  const auto switches = std::inner_product(order.begin() + 1, order.end(), order.begin(), 0,
                                           std::plus<>(), std::not_equal_to<>());
  EXPECT_EQ(switches, 1) << "the two downloads streamed at the same time";
}

// The test takes an exclusive flock on the partial file through its own descriptor, standing in
// for another process. The download must block on that lock and make no request during the quiet
// window. Closing the descriptor releases the lock, and then the download completes.
TEST_F(DownloadTest, ADownloadWaitsForAnotherProcessHoldingThePartialFile) {
  TestServer server([this](const TestRequest& request, TestConnection& connection) {
    test_support::serve_content(request, connection, content_);
  });
  const int held = ::open(partial().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Expected<std::string, std::string> result = unexpected(std::string("not run"));
  std::thread downloader([&] { result = download(server.url("/f"), test::sha256_hex(content_)); });
  std::this_thread::sleep_for(test_support::quiet_window);
  EXPECT_TRUE(server.requests().empty());
  ::close(held);  // releases the lock
  downloader.join();
  EXPECT_TRUE(result.has_value()) << result.error();
}

// update_download places the file under the cache folder in io.nuvex.debug/nuvex-updates, using
// the sanitised name, so "../../x.dmg" lands as "x.dmg". It logs exactly two info lines: the
// start, with url and dest, and the passed check, with the path.
TEST(UpdateDownload, LandsInTheCacheFolderUnderTheSanitisedName) {
  test::TempDir cache;
  const std::string content = test::pattern(3000);
  TestServer server([&](const TestRequest& request, TestConnection& connection) {
    test_support::serve_content(request, connection, content);
  });
  nuvex::log::testing::CapturedLog capture{"nuvex_update=info"};
  DownloadSetup setup{cache.path(), test::loopback_config()};
  const auto result = update_download(server.url("/x.dmg"), test::sha256_hex(content),
                                      "../../x.dmg", std::nullopt, {}, setup);
  ASSERT_TRUE(result.has_value()) << result.error();
  const fs::path expected = cache.path() / "io.nuvex.debug" / "nuvex-updates" / "x.dmg";
  EXPECT_EQ(*result, expected.string());
  EXPECT_EQ(test::read_file(expected), content);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            fmt::format(R"( INFO nuvex_update::desktop: 开始下载更新包 url="{}" dest="{}")",
                        server.url("/x.dmg"), expected.string()));
  EXPECT_EQ(lines[1], fmt::format(R"( INFO nuvex_update::desktop: 更新包校验通过 path="{}")",
                                  expected.string()));

  // After clearing the capture, a refused address must still leave an ERROR line as the last one
  // logged.
  capture.clear();
  EXPECT_EQ(update_download("ftp://x", test::sha256_hex(content), "x.dmg", std::nullopt, {}, setup)
                .error(),
            "非法下载地址: ftp://x");
  EXPECT_EQ(capture.lines().back(),
            "ERROR nuvex_update::desktop: 更新包下载失败 error=非法下载地址: ftp://x");
}

// The cache path is a regular file, so the folder cannot be created under it. The error carries
// the folder prefix, not a download failure from port 1, so no request was tried.
TEST(UpdateDownload, AFolderThatCannotBeMadeFailsBeforeAnyRequest) {
  test::TempDir cache;
  test::write_file(cache.path() / "file", "x");
  DownloadSetup setup{cache.path() / "file", test::loopback_config()};
  const auto result =
      update_download("http://127.0.0.1:1/x", std::string(64, '0'), "x", std::nullopt, {}, setup);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("创建目录失败: "));
  // download_task_failed puts its prefix before the task's text.
  EXPECT_EQ(download_task_failed("task panicked"), "下载任务失败: task panicked");
}

// XDG_CACHE_HOME is used only when it is set, non-empty and absolute. Otherwise the folder is
// ".cache" under HOME.
TEST(UpdateDownload, TheCacheFolderFollowsTheXdgRule) {
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/c/cache", "/h", "/c/cache"},
      {"relative", "/h", "/h/.cache"},
      {"", "/h", "/h/.cache"},
      {std::nullopt, "/home/u", "/home/u/.cache"},
  };
  for (const auto& c : cases) {
    test::EnvOverride xdg("XDG_CACHE_HOME", c.xdg);
    test::EnvOverride home("HOME", c.home);
    const auto folder = user_cache_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->string(), c.expected);
  }
  // With both variables unset, a cache folder is still found, and its name is ".cache".
  test::EnvOverride xdg("XDG_CACHE_HOME", std::nullopt);
  test::EnvOverride home("HOME", std::nullopt);
  const auto from_records = user_cache_folder();  // the user records still know the home folder
  ASSERT_TRUE(from_records.has_value());
  EXPECT_EQ(from_records->filename(), ".cache");
}

}  // namespace
}  // namespace nuvex::update
