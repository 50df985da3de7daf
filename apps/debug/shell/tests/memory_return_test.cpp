#include "memory_return.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

using nuvex::shell::detail::QuietRelease;

namespace {

constexpr std::size_t kBurst = QuietRelease::burst_bytes;

// One step of the traffic: a delivery of `bytes`, or (bytes == 0) a tick of the clock.
struct Step {
  std::size_t bytes;
  bool expected;  // what delivered() or tick() answers
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class QuietReleaseCases : public ::testing::TestWithParam<Case> {};

TEST_P(QuietReleaseCases, ReleasesOnceTheTrafficIsQuietAfterABurst) {
  QuietRelease release;
  int step = 0;
  for (const Step& s : GetParam().steps) {
    const bool answer = s.bytes == 0 ? release.tick() : release.delivered(s.bytes);
    EXPECT_EQ(answer, s.expected) << "step " << step;
    ++step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, QuietReleaseCases,
    ::testing::Values(
        // Small traffic never starts the clock: there is little to give back.
        Case{"SmallTrafficNeverStartsTheClock", {{kBurst / 2, false}, {kBurst / 4, false}}},
        // A burst starts it once; a tick with deliveries waits, the first quiet one releases.
        Case{"ReleasesAtTheFirstQuietTickAfterABurst",
             {{kBurst / 2, false},
              {kBurst / 2, true},
              {kBurst, false},
              {0, false},
              {1, false},
              {0, false},
              {0, true}}},
        // After a release the count starts again: the next burst starts the clock again.
        Case{"CountsAfreshAfterARelease",
             {{kBurst, true}, {0, false}, {0, true}, {kBurst - 1, false}, {1, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
