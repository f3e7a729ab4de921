// A bounded queue of decoded blocks between the thread that decodes a track and the thread that
// encodes it. The decoder waits while the queue is full, so memory stays flat however far the
// encoder falls behind; either side can end the stream early and the other learns of it at its
// next step instead of waiting forever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "audio/pcm.h"

namespace kelvora::audio {

class BlockQueue {
 public:
  explicit BlockQueue(size_t capacity);

  // ---- decoding side
  /// Adds a block, waiting while `capacity` blocks are waiting. Answers false, without adding
  /// it, once the encoding side has given up (cancel) or `stop` fires: decoding should stop.
  bool push(Channels block, std::stop_token stop = {});
  /// No more blocks: pop answers nullopt once the queue is empty.
  void close();
  /// The stream failed: the next pop throws AudioError("encoding stopped").
  void abort();

  // ---- encoding side
  /// The next block; nullopt at the end of a closed stream. Throws AudioError("encoding
  /// stopped") when the stream was aborted or `stop` fires.
  std::optional<Channels> pop(std::stop_token stop = {});
  /// The encoder gave up: waiting and later pushes answer false.
  void cancel();

  // ---- recycling: a used block goes back to the decoding side, which fills it again instead of
  // allocating (and faulting in) fresh memory for every block
  /// Keeps a block the encoder is done with (at most `capacity` of them).
  void recycle(Channels block);
  /// A kept block, if there is one; its arrays keep their sizes and room.
  std::optional<Channels> takeSpare();

  size_t capacity() const { return capacity_; }
  /// Blocks waiting now.
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Channels> blocks_;
  std::vector<Channels> spares_;
  bool closed_ = false;
  bool aborted_ = false;
  bool cancelled_ = false;
};

}  // namespace kelvora::audio
