// What the player needs from the platform's audio element and media controls. The desktop
// front ends give a GStreamer element and MPRIS on Linux (src/platform/media); a macOS port
// gives AVFoundation and the now-playing centre. Nothing here knows any of them.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvora::playback {

/// What the element tells its listener, from any thread of its own.
enum class AudioEvent {
  Playing,         ///< playback started
  Paused,          ///< playback paused
  MetadataLoaded,  ///< the duration of the source is known (or known to be absent)
  Position,        ///< the position moved (at any rate; the player thins them out)
  Ended,           ///< the source played to its end
  Error,           ///< the element failed on its source
};

/// One audio element. Its methods may be called from any thread, never concurrently (the
/// player serialises them), and never call the listener from inside a method.
class AudioOutput {
 public:
  using Listener = std::function<void(AudioEvent)>;
  virtual ~AudioOutput() = default;

  /// Set once, before the first source; the listener must outlive the element's use of it.
  virtual void setListener(Listener listener) = 0;
  /// A local file path or a web address (http, https). Loads it paused.
  virtual void setSource(const std::string& source) = 0;
  /// Stops, drops the source and resets the element; no event of the old source follows.
  virtual void clearSource() = 0;
  virtual bool hasSource() const = 0;
  /// Starts playback; false when the element refuses.
  virtual bool play() = 0;
  virtual void pause() = 0;
  /// True unless playing or asked to play (as soon as `play` is called, before the event).
  virtual bool paused() const = 0;
  /// Seconds; 0 without a source.
  virtual double position() const = 0;
  virtual void setPosition(double seconds) = 0;
  /// Seconds; 0 when unknown.
  virtual double duration() const = 0;
  /// 0..1.
  virtual void setVolume(double volume) = 0;
  virtual void setMuted(bool muted) = 0;
  /// Asked by the listener, during a call: true when the event it is given belongs to a source
  /// cleared since the element took it up (an event already on its way when the player changed
  /// the source, from another thread). The player asks under the lock it holds around its own
  /// calls of setSource and clearSource, so the answer cannot change while it acts on it.
  virtual bool eventIsStale() const { return false; }
};

/// The system's media controls (media keys, the sound menu): what is playing. Its actions
/// (play, pause, next, previous) are bound by the front end to the player's operations.
class MediaControls {
 public:
  virtual ~MediaControls() = default;
  /// Called at every load.
  virtual void nowPlaying(const std::string& id, const std::string& title, const std::string& artist,
                          const std::optional<std::string>& artUrl) = 0;
  /// Called after every seek, whoever asked for it (the page, the controls themselves, "previous"
  /// restarting the song, a stop), with the new position in seconds.
  virtual void seeked(double /*seconds*/) {}
};

}  // namespace kelvora::playback
