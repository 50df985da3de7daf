/*
 * Checks the page assets built into the program. Every file of the page build folder must come
 * back from the embedded table byte for byte, with the type its extension gives. The root must map
 * to the index page, and any path not in the table must be not found. Stored brotli data that does
 * not decode to the recorded length must be reported corrupt. The tests go through
 * embedded_assets(), through a small AssetTable built from hand-compressed entries, and through
 * mime_type_for.
 */
#include <nuvex/shell/assets.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nuvex/test_support/temp_dir.hpp>

namespace fs = std::filesystem;
using nuvex::shell::Asset;
using nuvex::shell::AssetError;
using nuvex::shell::AssetTable;
using nuvex::shell::embedded_assets;
using nuvex::shell::mime_type_for;
using nuvex::test_support::read_bytes;

namespace {

// Compresses with the one-shot encoder into a buffer of the library's worst-case size plus slack;
// size goes in as the capacity and comes back as the length written, so the resize trims to the
// real output.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// Each regular file under NUVEX_PAGE_DIST is looked up by its relative path with forward slashes
// and a leading '/', so assets/x.js is asked for as "/assets/x.js".
TEST(EmbeddedAssets, ServeEveryFileOfThePageBuildByteForByte) {
  const fs::path dist = NUVEX_PAGE_DIST;
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    auto served = embedded_assets().resolve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->bytes, read_bytes(entry.path())) << path;
    EXPECT_EQ(served->mime, mime_type_for(path)) << path;
    const Asset* stored = embedded_assets().find(path);
    ASSERT_NE(stored, nullptr);
    // Holds for every file of the build, so any file whose brotli form is not smaller than its raw
    // size fails here.
    EXPECT_LT(stored->brotli.size(), stored->size) << path << " is stored compressed";
  }
  EXPECT_GE(files, 3u);  // the page, its script and its style sheet at least
  // Equal counts mean the table has no entry beyond the files of the build folder.
  EXPECT_EQ(embedded_assets().assets().size(), files);
}

TEST(EmbeddedAssets, RootIsTheIndexPage) {
  auto index = embedded_assets().resolve("/index.html");
  ASSERT_TRUE(index);
  // Both "/" and the empty path must give the index page's bytes and HTML type.
  for (std::string_view root : {"/", ""}) {
    auto served = embedded_assets().resolve(root);
    ASSERT_TRUE(served) << root;
    EXPECT_EQ(served->bytes, index->bytes);
    EXPECT_EQ(served->mime, "text/html; charset=utf-8");
  }
  std::string html = as_text(index->bytes);
  for (std::string_view part :
       {R"(<html lang="zh-CN" class="dark">)", R"(<meta charset="UTF-8" />)",
        "<title>Nuvex Debug</title>", R"(<div id="app"></div>)", R"(type="module")"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
}

// Lookup is exact: case, a missing or doubled leading slash, a trailing slash, dot segments and a
// query are not normalised into a match.
TEST(EmbeddedAssets, UnknownPathsAreNotFound) {
  for (std::string_view path :
       {"/nope", "/index.htm", "index.html", "/INDEX.HTML", "/index.html/", "/assets", "/assets/",
        "/../index.html", "//index.html", "/index.html?x=1"}) {
    auto served = embedded_assets().resolve(path);
    ASSERT_FALSE(served) << path;
    EXPECT_EQ(served.error(), AssetError::not_found) << path;
  }
}

TEST(AssetTable, StoredBytesThatDoNotDecodeToTheRecordedLengthAreCorrupt) {
  // The text is 11 bytes long. Entries recorded as 10 or 12 bytes, or holding only the first half
  // of the stream, must be corrupt, while an empty text recorded as 0 must resolve to no bytes.
  const std::vector<std::uint8_t> hello = brotli("hello, page");
  const std::vector<std::uint8_t> truncated(hello.begin(),
                                            hello.begin() + static_cast<long>(hello.size() / 2));
  const std::vector<std::uint8_t> empty = brotli("");
  const Asset assets[] = {
      {"/ok.txt", "text/plain", hello, 11},   {"/short.txt", "text/plain", hello, 10},
      {"/long.txt", "text/plain", hello, 12}, {"/cut.txt", "text/plain", truncated, 11},
      {"/empty.txt", "text/plain", empty, 0},
  };
  AssetTable table(assets);
  auto ok = table.resolve("/ok.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(as_text(ok->bytes), "hello, page");
  auto none = table.resolve("/empty.txt");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bytes.empty());
  for (std::string_view path : {"/short.txt", "/long.txt", "/cut.txt"}) {
    auto served = table.resolve(path);
    ASSERT_FALSE(served) << path;
    EXPECT_EQ(served.error(), AssetError::corrupt) << path;
  }
}

// The extension match ignores case ("/logo.SVG"). Only the last path segment counts
// ("/dir.js/file"), and ".gz" is unknown, so a compressed tarball falls back to octet-stream.
TEST(MimeType, FollowsTheExtension) {
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-DlA9gS0Y.js", "text/javascript; charset=utf-8"},
      {"/assets/index-Cq0HUuCR.css", "text/css; charset=utf-8"},
      {"/logo.SVG", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/font.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}
