// Small real media for the fakes: tones the decoder accepts and a cover image.
#pragma once

#include <string>

namespace kelvora::fakes {

/// A 16-bit stereo 44.1 kHz WAV file of a tone, different for every seed.
std::string toneWav(int seed, double seconds = 4.0);

/// An 8×8 PNG image.
const std::string& coverPng();

}  // namespace kelvora::fakes
