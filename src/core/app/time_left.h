// How long a run of downloads has left, from the share of its work done so far, and the clock
// texts the command line shows for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvora::app {

/// Seconds left when `done` units of `total` took `elapsedSeconds`: the rest at the same pace.
/// Zero when nothing is left; none while too little is known to say (less than two seconds
/// passed or less than 1% done), when the inputs make no sense (negative, not finite), and
/// when the answer would exceed 100 hours. Never negative.
std::optional<double> secondsLeft(double elapsedSeconds, double done, double total);

/// How far a piece of work got in some time: `done` units of `total`.
struct Pace {
  double elapsedSeconds = 0;
  double done = 0;
  double total = 0;
};

/// Seconds left of a run of downloads: the rest of the whole at its pace so far, but never less
/// than what any running item still needs at its own pace (a run of quick tracks and one slow
/// one ends with the slow one). None while the whole's pace says nothing.
std::optional<double> secondsLeft(const Pace& whole, const std::vector<Pace>& running);

/// A duration as a clock: "0:07", "12:34", "1:02:03" (whole seconds, rounded; negative or not
/// finite reads "0:00").
std::string clockText(double seconds);

}  // namespace kelvora::app
