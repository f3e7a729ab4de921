// The player's commands:
//   player_play {entries: [PlayerEntry], index}  → null (loads the entry at `index`)
//   player_toggle {play?: boolean}                → null (true = play, false = pause, absent = flip)
//   player_next {} · player_prev {}              → null
//   player_seek {seconds}                         → null
//   player_volume {volume}                        → null (0..1)
//   player_mute {}                                → null (flips muted)
//   player_state {}                               → the state with its play list
// Every change of the player goes out as the event `player` with the state without the list.
#pragma once

namespace kelvora::app {

class Application;

inline constexpr const char* kNoAudioOutput = "Playback is not available: this program has no audio output.";

void registerPlayerCommands(Application& app);

}  // namespace kelvora::app
