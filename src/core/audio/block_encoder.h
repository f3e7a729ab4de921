// A writer that takes the audio in blocks, as the decoder hands it out, and puts the file's
// bytes into a ByteSink as it goes. The stream's length is never needed up front: what depends
// on it is patched in by finish().
//
//   StringSink sink;
//   auto enc = makeFlacEncoder(sink, 2, 44100, tags);
//   while (decoding) enc->add(block);   // any number of frames, any number of times
//   enc->finish();                      // sink now holds the complete file
#pragma once

#include <cstddef>
#include <memory>

#include "audio/pcm.h"

namespace kelvora::audio {

class BlockEncoder {
 public:
  explicit BlockEncoder(size_t channelCount) : channelCount_(channelCount) {}
  virtual ~BlockEncoder() = default;
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  /// Encodes `frames` samples of each channel: one array per channel, channelCount() arrays.
  virtual void add(const float* const* planes, size_t frames) = 0;
  /// As above from planar arrays; throws AudioError when their lengths differ or there are
  /// not channelCount() of them.
  void add(const Channels& block);
  /// Ends the stream: writes what is still held back and patches the fields that depend on the
  /// length. Call once, after the last add().
  virtual void finish() = 0;

  size_t channelCount() const { return channelCount_; }

 private:
  size_t channelCount_;
};

}  // namespace kelvora::audio
