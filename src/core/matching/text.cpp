/*
 * Turns titles and artist names into lower-cased code point strings and searches them for version
 * words and names. The searching functions expect text that has been through lower(): word
 * boundaries are tested against a-z and 0-9 only, so an upper-case letter beside a word would pass
 * as a boundary. A name is turned into a NamePattern, and markersBeyond uses such patterns to
 * blank out names before versionMarkers reads what is left. titleVariants and youTubeQueries start
 * from the raw title and return UTF-8.
 */
#include "matching/text.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kelvora::matching::text {

namespace {

bool asciiWordChar(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

U32 fromUnicodeString(const icu::UnicodeString& s) {
  U32 out;
  out.reserve(static_cast<size_t>(s.length()));
  // char32At reads a surrogate pair as one code point, and U16_LENGTH then steps over both of its
  // units.
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

icu::UnicodeString fromUtf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

// The version words, lower case; a space stands for any run of white space.
const std::array<U32, 17> kVersionWords = {
    U"remix",   U"cover",    U"live",     U"acoustic", U"instrumental",    U"karaoke",
    U"reverb",  U"slowed",   U"acapella", U"concert",  U"reaction",        U"mashup",
    U"parody",  U"made popular by",       U"in the style of",              U"originally performed",
    U"tribute"};

// The array size must equal the number of entries: a spare element would be an empty string, which
// is found in every text.
const std::array<U32, 26> kCjkMarkers = {U"翻唱", U"现场", U"現場", U"演唱会", U"演唱會", U"伴奏", U"纯音乐",
                                         U"純音樂", U"钢琴", U"鋼琴", U"吉他版", U"二胡", U"小提琴", U"戏腔",
                                         U"戲腔", U"男声", U"男聲", U"女声", U"女聲", U"合唱", U"抖音",
                                         U"慢速", U"加速", U"カバー", U"ライブ", U"歌ってみた"};

// Each entry also stands in one of the two tables above. A word added only here would never come
// out of versionMarkers, so the live tolerance would not apply to it.
const std::array<U32, 7> kLiveWords = {U"live", U"concert", U"现场", U"現場", U"演唱会", U"演唱會", U"ライブ"};

// End of a version phrase matched at pos, or npos.
size_t matchPhrase(U32View text, size_t pos, U32View phrase) {
  // The end is counted in the text, not in the phrase: "in the style of" has 15 characters, but
  // written with two spaces after "in" it still matches and ends 16 characters on.
  size_t i = pos;
  for (char32_t p : phrase) {
    if (p == U' ') {
      if (i >= text.size() || !isSpace(text[i])) return U32::npos;
      while (i < text.size() && isSpace(text[i])) ++i;
    } else {
      if (i >= text.size() || text[i] != p) return U32::npos;
      ++i;
    }
  }
  return i;
}

// Keeps the list sorted and free of duplicates; the binary search over a track's markers in
// select.cpp depends on the order.
void addMarker(Markers& m, U32 marker) {
  auto it = std::lower_bound(m.begin(), m.end(), marker);
  if (it == m.end() || *it != marker) m.insert(it, std::move(marker));
}

}  // namespace

U32 toU32(std::string_view utf8) { return fromUnicodeString(fromUtf8(utf8)); }

std::string toUtf8(U32View text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                                       static_cast<int32_t>(text.size()));
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The root locale keeps the result independent of the machine's language; Turkish rules, for
// instance, turn "I" into a dotless i. Lower-casing can change the number of code points, so
// positions in the result do not carry over to the original text.
U32 lower(std::string_view utf8) {
  icu::UnicodeString s = fromUtf8(utf8);
  s.toLower(icu::Locale::getRoot());
  return fromUnicodeString(s);
}

U32 withoutSpace(U32View lowered) {
  U32 out;
  out.reserve(lowered.size());
  for (char32_t c : lowered)
    if (!isSpace(c)) out.push_back(c);
  return out;
}

U32 compact(std::string_view utf8) { return withoutSpace(lower(utf8)); }

U32View trim(U32View text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view utf8) { return toUtf8(trim(U32View(toU32(utf8)))); }

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isNameChar(char32_t c) {
  auto u = static_cast<UChar32>(c);
  return c == U'_' || u_isalpha(u) || u_isdigit(u);
}

// The first range includes the middle dot ・ and the long-vowel mark ー, so a katakana name
// containing them stays one run in identityNames. Half-width kana and the ideographs above U+FFFF
// are not covered.
bool isEastAsian(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool isNonLatin(char32_t c) {
  return isEastAsian(c) || (c >= 0x0400 && c <= 0x04FF) || (c >= 0x0370 && c <= 0x03FF) ||
         (c >= 0x0590 && c <= 0x05FF) || (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x0900 && c <= 0x097F) ||
         (c >= 0x0E00 && c <= 0x0E7F);
}

bool containsEastAsian(std::string_view utf8) {
  U32 s = toU32(utf8);
  return std::any_of(s.begin(), s.end(), isEastAsian);
}

bool wholeWordAt(U32View lowered, size_t pos, size_t len) {
  if (pos > 0 && asciiWordChar(lowered[pos - 1])) return false;
  if (pos + len < lowered.size() && asciiWordChar(lowered[pos + len])) return false;
  return true;
}

bool containsWholeWord(U32View lowered, U32View word) {
  if (word.empty()) return false;
  // Moving on by one after a rejected hit gives later ones a chance: in "unofficial official" the
  // hit at 2 fails and the one at 11 passes.
  for (size_t pos = lowered.find(word); pos != U32::npos; pos = lowered.find(word, pos + 1))
    if (wholeWordAt(lowered, pos, word.size())) return true;
  return false;
}

// "song (slowed + reverb) covers" gives reverb and slowed; "covers" yields nothing because a
// letter follows the version word.
Markers versionMarkers(U32View lowered) {
  Markers out;
  for (size_t i = 0; i < lowered.size();) {
    size_t end = U32::npos;
    const U32* hit = nullptr;
    if (i == 0 || !asciiWordChar(lowered[i - 1])) {
      for (const U32& w : kVersionWords) {
        if (lowered[i] != w[0]) continue;
        size_t e = matchPhrase(lowered, i, w);
        if (e != U32::npos && (e == lowered.size() || !asciiWordChar(lowered[e]))) {
          end = e;
          hit = &w;
          break;
        }
      }
    }
    if (hit) {
      addMarker(out, *hit);  // the phrase with single spaces is the matched text, spaces collapsed
      i = end;
    } else {
      ++i;
    }
  }
  // Matched as plain substrings, since Chinese and Japanese put no spaces between words.
  for (const U32& m : kCjkMarkers)
    if (lowered.find(m) != U32::npos) addMarker(out, m);
  return out;
}

std::set<std::string> versionMarkersOf(std::string_view utf8) {
  std::set<std::string> out;
  for (const U32& m : versionMarkers(lower(utf8))) out.insert(toUtf8(m));
  return out;
}

bool isLiveWord(U32View marker) {
  return std::find(kLiveWords.begin(), kLiveWords.end(), marker) != kLiveWords.end();
}

// "AC/DC" becomes the tokens ac and dc. A lone character such as "X" gives no pattern, as it would
// match too many titles, and neither does "!!!". Patterns made here therefore have a first token,
// which matchesIn and replaceIn read without a test.
std::optional<NamePattern> NamePattern::of(std::string_view name) {
  U32 l = lower(name);
  NamePattern p;
  size_t total = 0;
  for (size_t i = 0; i < l.size();) {
    if (!isNameChar(l[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < l.size() && isNameChar(l[j])) ++j;
    p.tokens_.emplace_back(l.substr(i, j - i));
    total += j - i;
    i = j;
  }
  if (p.tokens_.empty() || total < 2) return std::nullopt;
  return p;
}

// Between tokens any run of non-name characters is skipped, even an empty one, so the tokens ac
// and dc match "ac/dc", "ac dc" and "acdc". The word boundary is tested at the outer ends alone:
// "acdcs" fails.
size_t NamePattern::matchAt(U32View text, size_t pos) const {
  if (pos > 0 && asciiWordChar(text[pos - 1])) return U32::npos;
  size_t i = pos;
  for (size_t k = 0; k < tokens_.size(); ++k) {
    if (k > 0)
      while (i < text.size() && !isNameChar(text[i])) ++i;
    const U32& t = tokens_[k];
    if (text.size() - i < t.size() || text.compare(i, t.size(), t) != 0) return U32::npos;
    i += t.size();
  }
  if (i < text.size() && asciiWordChar(text[i])) return U32::npos;
  return i;
}

bool NamePattern::matchesIn(U32View lowered) const {
  const char32_t first = tokens_.front().front();
  for (size_t pos = lowered.find(first); pos != U32::npos; pos = lowered.find(first, pos + 1))
    if (matchAt(lowered, pos) != U32::npos) return true;
  return false;
}

U32 NamePattern::replaceIn(U32View lowered) const {
  U32 out;
  out.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size();) {
    size_t end = lowered[i] == tokens_.front().front() ? matchAt(lowered, i) : U32::npos;
    if (end != U32::npos) {
      // The space keeps the neighbours apart: taking "abc" out of "现abc场" without it would create
      // the marker 现场.
      out.push_back(U' ');
      i = end;
    } else {
      out.push_back(lowered[i++]);
    }
  }
  return out;
}

std::vector<NamePattern> patternsOf(const std::vector<std::string>& names) {
  std::vector<NamePattern> out;
  for (const auto& n : names)
    if (auto p = NamePattern::of(n)) out.push_back(std::move(*p));
  return out;
}

Markers markersBeyond(U32View loweredTitle, const std::vector<NamePattern>& patterns) {
  if (patterns.empty()) return versionMarkers(loweredTitle);
  U32 rest(loweredTitle);
  // Each pattern runs on what the previous ones left. With the name "Cover Girls", the title
  // "cover girls - song (live)" keeps live as its single marker.
  for (const auto& p : patterns) rest = p.replaceIn(rest);
  return versionMarkers(rest);
}

bool anyMatches(const std::vector<NamePattern>& patterns, U32View lowered) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const NamePattern& p) { return p.matchesIn(lowered); });
}

U32 creditText(std::string_view title, const std::vector<std::string>& artists) {
  std::string joined(title);
  for (const auto& a : artists) {
    joined += ' ';
    joined += a;
  }
  return lower(joined);
}

bool namesCredited(const std::vector<std::string>& names, std::string_view title,
                   const std::vector<std::string>& artists) {
  return anyMatches(patternsOf(names), creditText(title, artists));
}

std::vector<std::string> titleVariants(const std::string& title) {
  std::vector<std::string> out{title};
  U32 t = toU32(title);
  size_t cut = U32::npos;
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (isSpace(t[i]) && t[i + 1] == U'-' && isSpace(t[i + 2])) {
      cut = i;
      break;
    }
  }
  size_t bracket = t.find_first_of(U"(（[");
  // The earlier cut wins: "Song (Live) - Remaster" is cut at the bracket and gives "Song". npos is
  // the largest size_t, so the minimum also works when just one of the two is found. A title that
  // opens with a bracket leaves an empty short form, which is not added.
  cut = std::min(cut, bracket);
  if (cut == U32::npos) return out;
  std::string shortTitle = toUtf8(trim(U32View(t).substr(0, cut)));
  // A short title of one character would be found in far too many candidate titles.
  if (!shortTitle.empty() && shortTitle != title && compact(shortTitle).size() >= 2) out.push_back(shortTitle);
  return out;
}

std::string searchText(const std::vector<std::string>& names, const std::string& title) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + " - " + title;
}

std::vector<std::string> youTubeQueries(const std::vector<std::string>& names, const std::string& title) {
  std::vector<std::string> out{searchText(names, title)};
  std::string trimmed = trim(title);
  // The length test keeps a title of a single character from being searched without its artist.
  if (containsEastAsian(trimmed) && compact(trimmed).size() >= 2 && trimmed != out.front()) out.push_back(trimmed);
  return out;
}

}  // namespace kelvora::matching::text
