#include "audio/pcm.h"

#include <cstring>

#include "audio/tag_set.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvora::audio {

namespace {

#if defined(__SSE2__)
// The steps of quantizeSample on four samples, two per double-precision lane pair: the same
// products, sums, clamps and truncation, so every result is the same to the bit. Products of a
// float and 32767 are exact in double precision, as in the scalar form.
inline __m128i quantize4(const float* in) {
  const __m128 f = _mm_loadu_ps(in);
  const __m128d scale = _mm_set1_pd(32767.0);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d low = _mm_set1_pd(-32768.0);
  const __m128d high = _mm_set1_pd(32767.0);
  auto two = [&](__m128d x) {
    __m128d v = _mm_add_pd(_mm_mul_pd(x, scale), half);
    const __m128d ordered = _mm_cmpord_pd(v, v);  // NaN -> 0.5
    v = _mm_or_pd(_mm_and_pd(ordered, v), _mm_andnot_pd(ordered, half));
    v = _mm_min_pd(_mm_max_pd(v, low), high);
    __m128i t = _mm_cvttpd_epi32(v);                              // truncates towards zero
    const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(t), v);    // all ones where t > v
    const __m128i mask = _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0));
    return _mm_add_epi32(t, mask);                                // t - 1 there: the floor
  };
  const __m128i lo = two(_mm_cvtps_pd(f));
  const __m128i hi = two(_mm_cvtps_pd(_mm_movehl_ps(f, f)));
  return _mm_unpacklo_epi64(lo, hi);
}
#endif

inline void storeLe16(char* p, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<char>(u & 0xFF);
  p[1] = static_cast<char>(u >> 8);
}

}  // namespace

void quantizeSamples(const float* in, int32_t* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), quantize4(in + i));
#endif
  for (; i < n; ++i) out[i] = quantizeSample(in[i]);
}

void quantizeInterleaved(const float* const* planes, size_t channelCount, size_t frames, char* out) {
  size_t i = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (channelCount == 2) {
    for (; i + 4 <= frames; i += 4) {
      const __m128i l = quantize4(planes[0] + i);
      const __m128i r = quantize4(planes[1] + i);
      // Values are already within 16 bits, so the saturating pack changes none of them.
      const __m128i packed = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), packed);
    }
  } else if (channelCount == 1) {
    for (; i + 8 <= frames; i += 8) {
      const __m128i packed = _mm_packs_epi32(quantize4(planes[0] + i), quantize4(planes[0] + i + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2), packed);
    }
  }
#endif
  for (; i < frames; ++i) {
    for (size_t c = 0; c < channelCount; ++c) storeLe16(out + (i * channelCount + c) * 2, quantizeSample(planes[c][i]));
  }
}

size_t commonLength(const Channels& channels) {
  if (channels.empty()) throw AudioError("There is no audio to encode.");
  size_t n = channels.front().size();
  for (const auto& c : channels) {
    if (c.size() != n) throw AudioError("The audio channels differ in length.");
  }
  return n;
}

}  // namespace kelvora::audio
