/*
 * Estimates the time left by assuming the remaining work goes at the average pace so far, and
 * formats durations as clock text. The overload for a whole run uses the single estimate for the
 * total and again for each running item, and takes the longest.
 */
#include "app/time_left.h"

#include <fmt/format.h>

#include <cmath>

namespace kelvora::app {

namespace {

constexpr double kMinElapsedSeconds = 2.0;
constexpr double kMinShareDone = 0.01;
constexpr double kMaxSecondsLeft = 100.0 * 3600.0;

}  // namespace

std::optional<double> secondsLeft(double elapsedSeconds, double done, double total) {
  if (!std::isfinite(elapsedSeconds) || !std::isfinite(done) || !std::isfinite(total)) return std::nullopt;
  if (elapsedSeconds < 0 || done < 0 || total < 0) return std::nullopt;
  if (done >= total) return 0.0;
  // Right after the start a few lucky or slow moments would swing the answer by hours.
  if (elapsedSeconds < kMinElapsedSeconds || done < total * kMinShareDone) return std::nullopt;
  // The 1% test above also keeps done over zero here. For example, 20 of 80 units in 30 s leave 30
  // * 60 / 20 = 90 s.
  double left = elapsedSeconds * (total - done) / done;
  if (!std::isfinite(left) || left > kMaxSecondsLeft) return std::nullopt;
  return std::max(left, 0.0);
}

std::optional<double> secondsLeft(const Pace& whole, const std::vector<Pace>& running) {
  auto left = secondsLeft(whole.elapsedSeconds, whole.done, whole.total);
  if (!left) return std::nullopt;
  for (const auto& item : running) {
    auto itemLeft = secondsLeft(item.elapsedSeconds, item.done, item.total);
    // An item too young for an estimate is passed over and does not void the whole's answer.
    if (itemLeft) left = std::max(*left, *itemLeft);
  }
  return left;
}

std::string clockText(double seconds) {
  // Rounding comes before the split into fields, so 59.6 s reads "1:00" and not "0:60".
  long long s = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds) : 0;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace kelvora::app
