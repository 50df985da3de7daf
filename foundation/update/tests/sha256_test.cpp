// SHA-256 of files against the FIPS 180-4 example messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nuvex/update/download.hpp>

#include "helpers.hpp"

namespace nuvex::update {
namespace {

using ::testing::StartsWith;

// The million-byte case is 15 full 65536-byte blocks (983040 bytes) and a last block of 16960
// bytes; the empty message checks a file with nothing to read.
TEST(Sha256File, MatchesTheStandardsExamples) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // a million bytes: more than one 64 KiB block, the last one short
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir.path() / "m", c.message);
    const auto digest = sha256_file(dir.path() / "m");
    ASSERT_TRUE(digest.has_value()) << digest.error();
    // Only the first 20 bytes label a failure, so the million-byte case still prints a short
    // message.
    EXPECT_EQ(*digest, c.digest) << c.message.substr(0, 20);
  }
}

TEST(Sha256File, ReportsOpenAndReadFailures) {
  test::TempDir dir;
  EXPECT_THAT(sha256_file(dir.path() / "missing").error(),
              StartsWith("打开失败: No such file or directory"));
  // A directory opens, so it fails at the read, and its text carries the read-failure prefix
  // instead of the open one.
  EXPECT_THAT(sha256_file(dir.path()).error(), StartsWith("读取失败: Is a directory"));
}

TEST(HexDigest, WritesTwoLowerCaseDigitsPerByteInOrder) {
  std::array<std::uint8_t, 32> digest{};
  // Byte i is i*8 + 10, cast to 8 bits: 0 gives 0a, 1 gives 12, and 31 gives 258, which wraps to
  // 02, the last pair expected.
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
  EXPECT_EQ(hex_digest(digest), "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");
}

}  // namespace
}  // namespace nuvex::update
