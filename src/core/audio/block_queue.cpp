/*
 * Passes blocks between two threads under one mutex and one condition variable that both sides
 * wait on. close lets pop drain what is queued, while abort and cancel drop it at once. The three
 * flags are never reset, so a queue serves one stream.
 */
#include "audio/block_queue.h"

#include "audio/tag_set.h"

namespace kelvora::audio {

// With a capacity of zero push would wait forever, so one is the least.
BlockQueue::BlockQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool BlockQueue::push(Channels block, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [this] { return cancelled_ || blocks_.size() < capacity_; });
  // The wait also ends when `stop` fires, even if there is room, so the reason is checked before
  // adding.
  if (cancelled_ || stop.stop_requested()) return false;
  blocks_.push_back(std::move(block));
  lock.unlock();
  // Both sides share changed_, so waking just one thread could pick the wrong side.
  changed_.notify_all();
  return true;
}

void BlockQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void BlockQueue::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    blocks_.clear();
  }
  changed_.notify_all();
}

std::optional<Channels> BlockQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [this] { return aborted_ || closed_ || !blocks_.empty(); });
  // Comes before the queue is looked at: a stop discards blocks that are still waiting.
  if (aborted_ || stop.stop_requested()) throw AudioError("encoding stopped");
  if (blocks_.empty()) return std::nullopt;  // closed and drained
  Channels block = std::move(blocks_.front());
  blocks_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return block;
}

void BlockQueue::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    blocks_.clear();
  }
  changed_.notify_all();
}

void BlockQueue::recycle(Channels block) {
  std::lock_guard lock(mutex_);
  // Beyond the capacity the block is simply freed on return.
  if (spares_.size() < capacity_) spares_.push_back(std::move(block));
}

std::optional<Channels> BlockQueue::takeSpare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return std::nullopt;
  Channels block = std::move(spares_.back());
  spares_.pop_back();
  return block;
}

size_t BlockQueue::size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace kelvora::audio
