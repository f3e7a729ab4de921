// Text primitives of source matching, over Unicode code points (ICU for case and letter classes):
// compact forms, whole-word matches, version markers, name patterns and title variants.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::matching::text {

using U32 = std::u32string;
using U32View = std::u32string_view;

U32 toU32(std::string_view utf8);  ///< invalid sequences become U+FFFD
std::string toUtf8(U32View text);

/// Full Unicode lower-casing (root locale), as code points.
U32 lower(std::string_view utf8);
/// Lower-cased, every white-space character removed. Punctuation stays.
U32 compact(std::string_view utf8);
/// `lowered` with every white-space character removed.
U32 withoutSpace(U32View lowered);
/// Without leading and trailing white space.
U32View trim(U32View text);
std::string trim(std::string_view utf8);

bool isSpace(char32_t c);      ///< Unicode White_Space
bool isNameChar(char32_t c);   ///< a Unicode letter, a decimal digit, or underscore
bool isEastAsian(char32_t c);  ///< kana, CJK ideographs (+ ext. A, compatibility), Hangul jamo and syllables
bool isNonLatin(char32_t c);   ///< East Asian, Cyrillic, Greek, Hebrew, Arabic, Devanagari, Thai
bool containsEastAsian(std::string_view utf8);

/// True when `len` characters at `pos` are neither preceded nor followed by a-z or 0-9.
bool wholeWordAt(U32View lowered, size_t pos, size_t len);
/// True when `word` occurs in `lowered` as a whole word.
bool containsWholeWord(U32View lowered, U32View word);

/// A small set of markers, kept sorted.
using Markers = std::vector<U32>;

/// The version markers of an already lower-cased text: whole-word version words (phrases with
/// their white space made single spaces) and the Chinese and Japanese markers found anywhere.
Markers versionMarkers(U32View lowered);
/// The same for any text, as UTF-8.
std::set<std::string> versionMarkersOf(std::string_view utf8);
bool isLiveWord(U32View marker);

/// The pattern of an artist name: its lower-cased tokens (runs of letters, digits and
/// underscore), matched as a whole word with any non-token characters (or none) between them.
class NamePattern {
 public:
  /// None when the name has no token or its tokens have fewer than 2 characters together.
  static std::optional<NamePattern> of(std::string_view name);
  /// Whether the pattern matches anywhere in a lower-cased text.
  bool matchesIn(U32View lowered) const;
  /// The lower-cased text with every match replaced by one space.
  U32 replaceIn(U32View lowered) const;

 private:
  size_t matchAt(U32View text, size_t pos) const;  ///< end of a match at pos, or npos
  std::vector<U32> tokens_;
};

/// The patterns of the names that have one, in order.
std::vector<NamePattern> patternsOf(const std::vector<std::string>& names);

/// The version markers left in a lower-cased title once every match of the names is removed.
Markers markersBeyond(U32View loweredTitle, const std::vector<NamePattern>& patterns);
/// Whether any pattern matches in the lower-cased text (title and artists joined by spaces).
bool anyMatches(const std::vector<NamePattern>& patterns, U32View lowered);
/// The title and the artists joined by single spaces, lower-cased.
U32 creditText(std::string_view title, const std::vector<std::string>& artists);
/// Whether one of the names is credited in a title and its artists.
bool namesCredited(const std::vector<std::string>& names, std::string_view title,
                   const std::vector<std::string>& artists);

/// The full title, then the short title (before " - " or an opening bracket) when it is
/// non-empty, differs, and its compact form has 2 characters or more.
std::vector<std::string> titleVariants(const std::string& title);
/// "A, B - Title", then the trimmed title alone when it holds East Asian characters.
std::vector<std::string> youTubeQueries(const std::vector<std::string>& names, const std::string& title);
/// Artist names joined by ", ", " - ", then the title.
std::string searchText(const std::vector<std::string>& names, const std::string& title);

}  // namespace kelvora::matching::text
