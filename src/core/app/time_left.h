// How long a run of downloads has left, from the share of its work done so far, and the clock
// texts the command line shows for it.
#pragma once

#include <optional>
#include <string>

namespace kelvora::app {

/// Seconds left when `done` units of `total` took `elapsedSeconds`: the rest at the same pace.
/// Zero when nothing is left; none while too little is known to say (less than two seconds
/// passed or less than 1% done), when the inputs make no sense (negative, not finite), and
/// when the answer would exceed 100 hours. Never negative.
std::optional<double> secondsLeft(double elapsedSeconds, double done, double total);

/// A duration as a clock: "0:07", "12:34", "1:02:03" (whole seconds, rounded; negative or not
/// finite reads "0:00").
std::string clockText(double seconds);

}  // namespace kelvora::app
