// The platform's audio element and media controls for the player (src/core/playback).
// Linux: GStreamer playbin and MPRIS on the session bus.
#pragma once

#include <memory>
#include <string>

#include "playback/audio_output.h"
#include "playback/player.h"

namespace kelvora::media {

/// The system's audio element. Plays local files and http(s) addresses. With the environment
/// variable KELVORA_AUDIO_SINK=fake, or when no sound device answers, the sound goes to a sink
/// that keeps real time but makes no sound (headless runs and tests). Throws
/// std::runtime_error when the element cannot be made.
std::unique_ptr<playback::AudioOutput> makeAudioOutput();

/// The desktop's media controls (media keys, the sound menu) bound to a player: play, pause,
/// next and previous reach it, and every load publishes the title, artist and artwork.
class MediaKeys {
 public:
  virtual ~MediaKeys() = default;
};

/// Connects to the session bus and registers the player; none when there is no session bus
/// (playback then works without media controls). The player must outlive the result, which
/// attaches itself to the player as its media controls and detaches when destroyed.
std::unique_ptr<MediaKeys> startMediaKeys(playback::Player& player);

}  // namespace kelvora::media
