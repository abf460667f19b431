// Lines worth one per episode (common/line_episodes.h): the two ways an
// episode's quiet time runs, the count of lines left out, and the bound on
// the keys remembered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/line_episodes.h"

namespace {

using runtime::LineEpisodes;
using namespace std::chrono_literals;

TEST(LineEpisodes, QuietTimeFromTheLastOccurrenceOrFromTheLine) {
  struct Step {
    int at_ms;
    bool due;
    uint64_t left_out;  // when due
  };
  struct Case {
    const char* name;
    LineEpisodes::Quiet from;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // A loop every 400 ms never pauses for a second: one line, ever.
      {"since the last occurrence", LineEpisodes::Quiet::kSinceLast,
       {{0, true, 0}, {400, false, 0}, {800, false, 0}, {1200, false, 0}, {1600, false, 0}, {2700, true, 4}}},
      // The same loop: a line a second, each counting those left out.
      {"since the line", LineEpisodes::Quiet::kSinceLine,
       {{0, true, 0}, {400, false, 0}, {800, false, 0}, {1200, true, 2}, {1600, false, 0}, {2200, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineEpisodes lines(1s, c.from);
    const auto start = LineEpisodes::Clock::time_point{} + 1h;
    for (const Step& s : c.steps) {
      uint64_t left_out = 99;
      EXPECT_EQ(lines.Due("key", start + std::chrono::milliseconds(s.at_ms), &left_out), s.due) << s.at_ms;
      if (s.due) {
        EXPECT_EQ(left_out, s.left_out) << s.at_ms;
      }
      // Another key has episodes of its own.
      if (s.at_ms == 400) {
        EXPECT_TRUE(lines.Due("other", start + std::chrono::milliseconds(s.at_ms)));
      }
    }
  }
}

TEST(LineEpisodes, KeysPastTheBoundWaitForQuietOnes) {
  LineEpisodes lines(1s, LineEpisodes::Quiet::kSinceLast);
  const auto start = LineEpisodes::Clock::time_point{} + 1h;
  for (size_t i = 0; i < LineEpisodes::kMaxKeys; ++i) ASSERT_TRUE(lines.Due(std::to_string(i), start));
  EXPECT_FALSE(lines.Due("one more", start + 500ms));  // none quiet yet
  EXPECT_TRUE(lines.Due("one more", start + 1500ms));   // the quiet ones made room
  EXPECT_FALSE(lines.Due("one more", start + 1600ms));
}

}  // namespace
