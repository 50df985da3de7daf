/*
 * Exercises Expected through half, which returns an error text for odd input, and through
 * move-only values and errors taken out of an rvalue Expected.
 */
#include <nuvex/base/expected.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nuvex {
namespace {

Expected<int, std::string> half(int value) {
  if (value % 2 != 0) return unexpected(std::to_string(value) + " is odd");
  return value / 2;
}

TEST(Expected, HoldsEitherTheValueOrTheError) {
  const auto good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  const auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "3 is odd");
}

TEST(Expected, MovesOutMoveOnlyValuesAndErrors) {
  Expected<std::unique_ptr<int>, std::string> value = std::make_unique<int>(7);
  // Moving the Expected selects the rvalue value(), so the unique_ptr can be moved out instead of
  // copied.
  std::unique_ptr<int> taken = std::move(value).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  Expected<void, std::unique_ptr<int>> failed = unexpected(std::make_unique<int>(9));
  ASSERT_FALSE(failed);
  std::unique_ptr<int> error = std::move(failed).error();
  EXPECT_EQ(*error, 9);

  // A default-constructed Expected<void, E> is expected to hold a value, not an error.
  const Expected<void, std::string> done;
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace nuvex
