// Buffers of a long recording (decoded samples, a finished file) span tens of megabytes that
// are touched once each. Asking for large pages over them takes one page fault per 2 MiB
// instead of one per 4 KiB where the system offers them; elsewhere this does nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kelvora::audio {

inline void adviseLargePages([[maybe_unused]] const void* data, [[maybe_unused]] size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (start + bytes) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace kelvora::audio
