#pragma once
// ASSERT_HAS_VALUE(x): ASSERT_TRUE(x) for an optional, written as a plain branch. clang-tidy's
// optional-access check cannot follow ASSERT_TRUE through testing::AssertionResult, so every
// later `*x` or `x->` would count as unchecked; after this one it sees them as checked.

#include <gtest/gtest.h>

#define ASSERT_HAS_VALUE(x) \
  if (x) {                  \
  } else                    \
    FAIL() << #x " has no value"
