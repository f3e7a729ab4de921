#include "app/time_left.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvora::app {
namespace {

TEST(TimeLeft, EstimatesTheRestAtThePaceSoFar) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double elapsed, done, total;
    std::optional<double> left;
  };
  const Case cases[] = {
      {10, 2, 8, 30.0},              // a quarter in 10 s: 30 s more
      {4, 0.5, 1, 4.0},              // half of one track
      {60, 7.5, 8, 4.0},             // nearly there
      {3, 8, 8, 0.0},                // all done
      {0, 8, 8, 0.0},                // all done at once (everything was already here)
      {5, 9, 8, 0.0},                // more than the whole never reads as negative time
      {0, 0, 0, 0.0},                // nothing to do
      {0, 0, 8, std::nullopt},       // at the start
      {1.9, 4, 8, std::nullopt},     // too soon to tell
      {2, 0.07, 8, std::nullopt},    // under 1% done
      {2, 0.1, 8, 158.0},            // just over 1% done after two seconds
      {30, 0, 8, std::nullopt},      // nothing done yet
      {7200, 0.1, 8, std::nullopt},  // would be 158 hours
      {-1, 2, 8, std::nullopt},
      {10, -2, 8, std::nullopt},
      {10, 2, -8, std::nullopt},
      {nan, 2, 8, std::nullopt},
      {10, nan, 8, std::nullopt},
      {10, 2, inf, std::nullopt},
      {inf, 2, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.elapsed << " s, " << c.done << " of " << c.total);
    auto left = secondsLeft(c.elapsed, c.done, c.total);
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) {
      EXPECT_NEAR(*left, *c.left, 1e-9);
    }
  }
}

TEST(TimeLeft, ARunEndsNoSoonerThanItsSlowestRunningItem) {
  struct Case {
    const char* what;
    Pace whole;
    std::vector<Pace> running;
    std::optional<double> left;
  };
  const Case cases[] = {
      {"no running item", {10, 2, 8}, {}, 30.0},
      {"running items quicker than the whole", {10, 2, 8}, {{4, 0.5, 1}, {2, 0.9, 1}}, 30.0},
      // Eight quick tracks done in 3 s, the ninth a tenth of the way after 3 s: 27 s, not 0.4 s.
      {"a slow last item", {3, 8.1, 9}, {{3, 0.1, 1}}, 27.0},
      {"the slowest of several", {10, 4, 8}, {{10, 0.5, 1}, {10, 0.2, 1}, {10, 0.1, 1}}, 90.0},
      {"an item too new to tell", {10, 2, 8}, {{0.5, 0.3, 1}, {10, 0, 1}}, 30.0},
      {"an item measured from where it was first seen", {10, 2, 8}, {{10, 0.1, 0.2}}, 30.0},
      {"the whole too new to tell", {1, 2, 8}, {{10, 0.1, 1}}, std::nullopt},
      {"all done", {10, 8, 8}, {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto left = secondsLeft(c.whole, c.running);
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) {
      EXPECT_NEAR(*left, *c.left, 1e-9);
    }
  }
}

TEST(TimeLeft, ClockText) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},           {7, "0:07"},     {59.4, "0:59"},         {59.6, "1:00"},
      {754, "12:34"},        {3599, "59:59"}, {3600, "1:00:00"},      {3723, "1:02:03"},
      {360000, "100:00:00"}, {-5, "0:00"},    {std::nan(""), "0:00"}, {std::numeric_limits<double>::infinity(), "0:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(clockText(seconds), text) << seconds;
}

}  // namespace
}  // namespace kelvora::app
