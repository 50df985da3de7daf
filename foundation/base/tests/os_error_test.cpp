/*
 * Compares both errno formatters with the texts and codes of the C library the tests run on,
 * including the fallback for a number it does not know.
 */
#include <nuvex/base/os_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace nuvex::base {
namespace {

TEST(OsErrorText, IsTheSystemTextWithTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(123456), "Unknown error 123456 (os error 123456)");
}

TEST(OsErrorMessage, IsTheSystemTextAlone) {
  EXPECT_EQ(os_error_message(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_message(EISDIR), "Is a directory");
  EXPECT_EQ(os_error_message(123456), "Unknown error 123456");
}

}  // namespace
}  // namespace nuvex::base
