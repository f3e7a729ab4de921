/*
 * Writes lyrics as LRC text and reads such text back into timed lines. The reader passes over each
 * line twice: first it collects every time tag, then it builds the words with all closed bracket
 * groups left out. Each tag yields its own entry, and a final sort puts the entries in playing
 * order.
 */
#include "lyrics/lrc.h"

#include <algorithm>
#include <optional>

#include "catalogue/values.h"

namespace kelvora::lyrics {

namespace {

// A line break in a title would end the tag early and leave its remainder as a line of lyrics.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a time tag at `s[i]` ("[" already there); answers the time and moves `i` past "]".
std::optional<double> timeTag(std::string_view s, size_t& i) {
  size_t p = i + 1;
  auto digits = [&](size_t minN, size_t maxN, long& value, size_t& count) {
    value = 0;
    count = 0;
    // Stops after maxN digits, so in "[1234:00]" the fourth digit stands where ':' is required and
    // the tag is refused. The limit also keeps `value` far from overflowing.
    while (p < s.size() && isDigit(s[p]) && count < maxN) {
      value = value * 10 + (s[p] - '0');
      ++p;
      ++count;
    }
    return count >= minN;
  };
  long minutes = 0, seconds = 0, fraction = 0;
  size_t n = 0, fracDigits = 0;
  if (!digits(1, 3, minutes, n)) return std::nullopt;
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  ++p;
  if (!digits(1, 2, seconds, n)) return std::nullopt;
  if (p < s.size() && (s[p] == '.' || s[p] == ':')) {
    ++p;
    if (!digits(1, 3, fraction, fracDigits)) return std::nullopt;
  }
  if (p >= s.size() || s[p] != ']') return std::nullopt;
  i = p + 1;
  double frac = static_cast<double>(fraction);
  // The number of digits sets the scale: ".5" is 0.5 and ".05" is 0.05. "[01:02.50]" gives 60 + 2
  // + 0.5 = 62.5.
  for (size_t k = 0; k < fracDigits; ++k) frac /= 10.0;
  return static_cast<double>(minutes) * 60.0 + static_cast<double>(seconds) + frac;
}

}  // namespace

void to_json(Json& j, const LyricLine& l) { j = Json{{"time", l.time}, {"text", l.text}}; }

std::string formatLrc(const catalogue::Track& track, std::string_view synced) {
  std::string out = "[ti:" + headerValue(track.title) + "]\n";
  out += "[ar:" + headerValue(catalogue::artistNames(track)) + "]\n";
  if (track.album && !track.album->empty()) out += "[al:" + headerValue(*track.album) + "]\n";
  out += catalogue::trimUnicode(synced);
  out += "\n";
  return out;
}

std::vector<LyricLine> parseLrc(std::string_view text) {
  std::vector<LyricLine> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Time tags are found anywhere in the line; then every bracketed group is removed.
    std::vector<double> times;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '[') continue;
      size_t at = i;
      if (auto t = timeTag(line, at)) times.push_back(*t);
    }
    std::string words;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '[') {
        size_t close = line.find(']', i + 1);
        // A '[' that is never closed is kept as part of the words.
        if (close != std::string_view::npos) {
          i = close + 1;
          continue;
        }
      }
      words.push_back(line[i]);
      ++i;
    }
    if (!times.empty()) {
      std::string t(catalogue::trimUnicode(words));
      // A repeated chorus such as "[00:10][00:50]la" gives "la" at 10 and again at 50 seconds.
      for (double time : times) lines.push_back(LyricLine{time, t});
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Entries with equal times keep their order in the text.
  std::stable_sort(lines.begin(), lines.end(), [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
  return lines;
}

}  // namespace kelvora::lyrics
