// Helpers for the audio tests: generated PCM, temporary folders, and the outside tools
// (ffmpeg, ffprobe, flac, python3 mutagen) that check what we write.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "audio/pcm.h"
#include "host/json.h"

namespace kelvora::audio::testing {

namespace fs = std::filesystem;

/// A fresh directory removed at the end of the test.
class TempDir {
 public:
  // The name carries two random numbers so that tests running at the same time do not share a
  // folder. The folder exists once the constructor returns, so paths from file() can be written to
  // at once.
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kelvora-audio-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process if it left a destructor. The code is dropped, so a folder that cannot be removed
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only joins the path and creates nothing, so a test can also use it to name a file that must be
  // missing.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct RunResult {
  // The exit status, or -1 when the pipe could not be opened or the shell did not exit normally,
  // such as on a signal.
  int status;
  std::string out;  // standard output (standard error when `withStderr`)
};

/// Runs a shell command line; answers its exit status and output.
inline RunResult run(const std::string& command, bool withStderr = false) {
  // The redirection is added to the text of the command, so in a line of several commands it
  // covers only the last.
  std::string cmd = command + (withStderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, {}};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // Output is read to its end before pclose waits, so a child with much to say cannot block on a
  // full pipe. Appending by length keeps NUL bytes in binary output.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

/// The system's python (with mutagen), not a user's shim.
inline const char* kPython = "/usr/bin/python3";

inline void writeBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  // Writes by length, so NUL bytes in the middle of the data are kept. An existing file is
  // replaced.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // A file that cannot be opened gives an empty string, not an error.
  return s.str();
}

/// Generates an audio file with ffmpeg's lavfi sources; fails the test when ffmpeg fails.
/// `source` is a lavfi graph such as "sine=frequency=440:sample_rate=48000:duration=1".
inline void makeAudio(const std::string& path, const std::string& source, const std::string& codecArgs) {
  // `source` and `path` are quoted as one argument each, while `codecArgs` goes in as it is so
  // that it can hold several options. Standard error is captured for the failure message below.
  RunResult r = run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + quote(source) + " " + codecArgs +
                        " " + quote(path),
                    true);
  // A fatal assertion leaves only this function, so the calling test runs on after a failure here.
  ASSERT_EQ(r.status, 0) << r.out;
}

inline Json ffprobe(const std::string& path) {
  RunResult r = run("ffprobe -v error -print_format json -show_format -show_streams " + quote(path));
  // A failed probe gives a null Json, which is why callers check is_object() before they index
  // into it.
  if (r.status != 0) return Json();
  return Json::parse(r.out);
}

/// Tags as mutagen reads them: {"key": "text", ...} from `tags` of mutagen.File.
inline Json mutagenTags(const std::string& path) {
  const std::string script =
      "import json,sys,mutagen\n"
      "f=mutagen.File(sys.argv[1])\n"
      "out={'type':type(f).__name__,'tags':{},'pictures':[]}\n"
      "if f is not None and f.tags is not None:\n"
      "  for k,v in f.tags.items():\n"
      "    if hasattr(v,'data') and not hasattr(v,'text'):\n"
      "      out['pictures'].append({'key':k,'mime':getattr(v,'mime',''),'size':len(v.data)})\n"
      "    elif hasattr(v,'text'):\n"
      "      out['tags'][k]=[str(x) for x in v.text] if isinstance(v.text,list) else [str(v.text)]\n"
      "    elif k=='covr':\n"
      "      for x in v: out['pictures'].append({'key':k,'mime':str(int(x.imageformat)),'size':len(x)})\n"
      "    elif isinstance(v,list):\n"
      "      out['tags'][k]=[x.decode('utf-8','replace') if isinstance(x,bytes) else str(x) for x in v]\n"
      "    else:\n"
      "      out['tags'][k]=[str(v)]\n"
      "if hasattr(f,'pictures'):\n"
      "  for p in f.pictures: out['pictures'].append({'key':'PICTURE','mime':p.mime,'size':len(p.data)})\n"
      "out['length']=f.info.length if f is not None else 0\n"
      "out['channels']=getattr(f.info,'channels',0) if f is not None else 0\n"
      "out['rate']=getattr(f.info,'sample_rate',0) if f is not None else 0\n"
      "print(json.dumps(out))\n";
  // Standard error is merged in so that a Python traceback shows up in the failure message.
  RunResult r = run(std::string(kPython) + " -c " + quote(script) + " " + quote(path), true);
  if (r.status != 0) {
    ADD_FAILURE() << "mutagen failed on " << path << ": " << r.out;
    return Json();
  }
  return Json::parse(r.out);
}

/// Generated PCM.
inline Channels sine(size_t frames, size_t channelCount, double freq = 440.0, double amp = 0.5, double rate = 44100) {
  Channels ch(channelCount, std::vector<float>(frames));
  for (size_t c = 0; c < channelCount; ++c) {
    for (size_t i = 0; i < frames; ++i) {
      // Each further channel is half the base frequency higher (440, 660, 880 Hz for the default),
      // so swapped or copied channels can be told apart.
      ch[c][i] = static_cast<float>(amp * std::sin(2 * M_PI * freq * (1 + 0.5 * static_cast<double>(c)) * static_cast<double>(i) / rate));
    }
  }
  return ch;
}

inline Channels noise(size_t frames, size_t channelCount, float amp = 1.0f, uint32_t seed = 7) {
  // The fixed default seed repeats the same samples on each run; one generator fills the channels
  // in turn, so they differ from each other.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amp, amp);
  Channels ch(channelCount, std::vector<float>(frames));
  for (auto& c : ch) {
    for (auto& s : c) s = dist(gen);
  }
  return ch;
}

/// Interleaved 16-bit little-endian bytes of the quantised samples.
inline std::string quantisedPcm(const Channels& ch) {
  std::string out;
  // The first channel sets the frame count, so the others must be at least as long.
  size_t n = ch.empty() ? 0 : ch[0].size();
  out.reserve(n * ch.size() * 2);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& c : ch) {
      // Going through an unsigned type gives the two's complement bits to split: -2 becomes 0xFFFE
      // and is stored as FE FF.
      auto v = static_cast<uint16_t>(quantizeSample(c[i]));
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    }
  }
  return out;
}

inline uint32_t be32At(std::string_view s, size_t at) {
  // The step through unsigned char stops a byte such as 0xFF from being sign-extended where char
  // is signed. Nothing checks the range: the caller must make sure that at + 3 lies inside `s`.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
inline uint32_t le32At(std::string_view s, size_t at) {
  // Lowest byte first: 44 AC 00 00 reads as 0x0000AC44, which is 44100.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
  return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}
inline uint32_t le16At(std::string_view s, size_t at) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
  return b(1) << 8 | b(0);
}

}  // namespace kelvora::audio::testing
