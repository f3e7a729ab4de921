/*
 * Adapts planar arrays to the pointer form of add that encoders implement, once their lengths and
 * channel count are checked; the pointers last for that call.
 */
#include "audio/block_encoder.h"

#include <vector>

#include "audio/tag_set.h"

namespace kelvora::audio {

void BlockEncoder::add(const Channels& block) {
  const size_t frames = commonLength(block);
  if (block.size() != channelCount_) throw AudioError("The number of audio channels changed.");
  std::vector<const float*> planes;
  planes.reserve(block.size());
  for (const auto& c : block) planes.push_back(c.data());
  add(planes.data(), frames);
}

}  // namespace kelvora::audio
