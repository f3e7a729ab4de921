/*
 * Turns the player commands' JSON arguments into calls on the application's player. Two commands
 * load a list: player_play takes the entries from its arguments, while play_batch builds them from
 * the queue through batchEntries; both check for an audio output before they call play with the
 * list and a start index. The others steer or read what the player already holds. Values refused
 * here become a CommandError that names the argument and the command.
 */
#include "app/player_commands.h"

#include <cmath>
#include <limits>

#include "app/application.h"
#include "catalogue/values.h"
#include "playback/player.h"
#include "queue/download_queue.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

namespace {

// Positions beyond this are no position in any song, and would overflow the audio element's
// nanosecond clock.
constexpr double kMaxSeekSeconds = 1e9;

// A finite number within [lo, hi]; anything else is refused with the argument's name.
double boundedNumber(const Args& args, const char* command, const char* key, double lo, double hi) {
  const double v = args.number(key);
  // NaN is neither below `lo` nor above `hi`, so without the isfinite test it would pass both
  // comparisons and reach the player.
  if (!std::isfinite(v) || v < lo || v > hi)
    throw CommandError(std::string("invalid args `") + key + "` for command `" + command +
                       "`: " + args.value(key).dump() + " is out of range");
  return v;
}

}  // namespace

std::pair<std::vector<playback::PlayerEntry>, int> batchEntries(const queue::DownloadQueue& queue,
                                                                const std::string& batchId,
                                                                const std::optional<std::string>& key) {
  std::vector<playback::PlayerEntry> entries;
  int start = 0;
  for (const auto& item : queue.batchItems(batchId)) {
    // The size before the push is this item's position: when the key matches the third item, two
    // entries are stored and `start` becomes 2. If two items shared a key, the later one would
    // win; without a match `start` stays 0.
    if (key && item.key == *key) start = static_cast<int>(entries.size());
    playback::PlayerEntry e;
    e.id = item.track.id;
    e.title = item.track.title;
    e.artists = catalogue::artistNames(item.track);
    // The thumbnail is preferred; the cover stands in when a track has none.
    e.cover = item.track.thumbnail ? item.track.thumbnail : item.track.cover;
    e.path = item.path;
    e.track = item.track;
    entries.push_back(std::move(e));
  }
  return {std::move(entries), start};
}

void registerPlayerCommands(Application& app) {
  auto& t = app.commands();
  t.add("player_play", [&app](const Json& a, const CallContext&) {
    Args args("player_play", a);
    std::vector<playback::PlayerEntry> entries;
    const Json& list = args.value("entries");
    if (!list.is_array()) throw CommandError("invalid args `entries` for command `player_play`: expected an array");
    try {
      entries = list.get<std::vector<playback::PlayerEntry>>();
    } catch (const std::exception& e) {
      throw CommandError(std::string("invalid args `entries` for command `player_play`: ") + e.what());
    }
    const Json& at = args.value("index");
    if (!at.is_number()) throw CommandError("invalid args `index` for command `player_play`: expected a number");
    // -1 for anything that is no whole number of int's range (1e300, 1.5): no entry either.
    int index = catalogue::wholeNumber<int>(at).value_or(-1);
    // Checks for a fraction on the JSON value itself: 1.5 truncates to 1, differs and becomes -1,
    // while 2.0 equals its truncation and keeps the index read above.
    if (at.is_number_float() && std::trunc(at.get<double>()) != at.get<double>()) index = -1;
    auto& player = app.player();
    if (!player.hasAudio()) throw CommandError(kNoAudioOutput);
    // The -1 from above ends here like an index past the end, and an empty list refuses every
    // index. The message shows the number as it was sent, not the -1.
    if (index < 0 || static_cast<size_t>(index) >= entries.size())
      throw CommandError("invalid args `index` for command `player_play`: no entry at " + at.dump());
    player.play(std::move(entries), index);
    return CommandResult(Json());
  });
  t.add("play_batch", [&app](const Json& a, const CallContext&) {
    Args args("play_batch", a);
    auto [entries, index] = batchEntries(app.queue(), args.str("batchId"), args.optStr("key"));
    // An empty batch is answered before the audio check, so it gives false even where playback is
    // not available.
    if (entries.empty()) return CommandResult(Json(false));
    auto& player = app.player();
    if (!player.hasAudio()) throw CommandError(kNoAudioOutput);
    player.play(std::move(entries), index);
    return CommandResult(Json(true));
  });
  t.add("player_toggle", [&app](const Json& a, const CallContext&) {
    app.player().toggle(Args("player_toggle", a).optBool("play"));
    return CommandResult(Json());
  });
  t.add("player_next", [&app](const Json&, const CallContext&) {
    app.player().next();
    return CommandResult(Json());
  });
  t.add("player_prev", [&app](const Json&, const CallContext&) {
    app.player().prev();
    return CommandResult(Json());
  });
  t.add("player_seek", [&app](const Json& a, const CallContext&) {
    app.player().seek(
        boundedNumber(Args("player_seek", a), "player_seek", "seconds", -kMaxSeekSeconds, kMaxSeekSeconds));
    return CommandResult(Json());
  });
  t.add("player_volume", [&app](const Json& a, const CallContext&) {
    // Any finite volume is clamped to 0..1 by the player.
    const double max = std::numeric_limits<double>::max();
    // With the largest finite double as the limit on both sides, the range test refuses nothing
    // finite; a volume of 1.5 goes on to the player.
    app.player().setVolume(boundedNumber(Args("player_volume", a), "player_volume", "volume", -max, max));
    return CommandResult(Json());
  });
  t.add("player_mute", [&app](const Json&, const CallContext&) {
    app.player().toggleMute();
    return CommandResult(Json());
  });
  t.add("player_state", [&app](const Json&, const CallContext&) {
    return CommandResult(playback::playerStateJson(app.player().state(), true));
  });
}

}  // namespace kelvora::app
