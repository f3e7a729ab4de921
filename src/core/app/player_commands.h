// The player's commands:
//   player_play {entries: [PlayerEntry], index}  → null (loads the entry at `index`)
//   play_batch {batchId, key?}                  → true, or false when the batch has no items
//     (every item of the batch in batch order, from the item `key`, else from the first)
//   player_toggle {play?: boolean}                → null (true = play, false = pause, absent = flip)
//   player_next {} · player_prev {}              → null
//   player_seek {seconds}                         → null
//   player_volume {volume}                        → null (0..1)
//   player_mute {}                                → null (flips muted)
//   player_state {}                               → the state with its play list
// Every change of the player goes out as the event `player` with the state without the list.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "playback/player.h"

namespace kelvora::queue {
class DownloadQueue;
}

namespace kelvora::app {

class Application;

inline constexpr const char* kNoAudioOutput = "Playback is not available: this program has no audio output.";

void registerPlayerCommands(Application& app);

/// The player entries of a batch's items (skipped and failed ones included) in batch order, and
/// the position of the item `key` among them (0 when it is absent or not found).
std::pair<std::vector<playback::PlayerEntry>, int> batchEntries(const queue::DownloadQueue& queue,
                                                                const std::string& batchId,
                                                                const std::optional<std::string>& key);

}  // namespace kelvora::app
