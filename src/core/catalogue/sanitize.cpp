/*
 * Makes file names from any text and derives related ones. sanitizeName works in UTF-16: it
 * normalises, maps or drops characters one by one, shortens by code units and then by UTF-8 bytes,
 * and last settles the ending, an empty result and reserved names. That order matters, since a cut
 * can expose a trailing space or dot or leave a reserved name.
 */
#include "catalogue/sanitize.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace kelvora::catalogue {
namespace {

// Tabs and line breaks are not listed because sanitizeName deletes control characters before it
// asks, so a tab between two words joins them.
bool isNameSpace(char16_t c) {
  return c == u' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

void trimSpaces(std::u16string& s) {
  size_t begin = 0;
  while (begin < s.size() && isNameSpace(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && isNameSpace(s[end - 1])) --end;
  s = s.substr(begin, end - begin);
}

bool isReserved(const std::u16string& s) {
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; };
  std::u16string l;
  for (char16_t c : s) l.push_back(lower(c));
  static const std::array<std::u16string_view, 4> plain = {u"con", u"prn", u"aux", u"nul"};
  for (auto r : plain) {
    if (l == r) return true;
  }
  // "COM1" matches; "COM0" and "COM10" do not.
  if (l.size() == 4 && (l.starts_with(u"com") || l.starts_with(u"lpt")) && l[3] >= u'1' && l[3] <= u'9') {
    return true;
  }
  return false;
}

std::u16string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable.");
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = normalizer->normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed.");
  // The length is passed because getBuffer does not promise a terminating zero.
  return std::u16string(normal.getBuffer(), static_cast<size_t>(normal.length()));
}

// Bytes of the UTF-8 form of a UTF-16 code unit sequence (a lone surrogate counts as U+FFFD).
size_t utf8Bytes(std::u16string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (U16_IS_LEAD(c) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      // A surrogate pair is one four-byte character, so its second half is skipped; "é" counts 2
      // and "€" counts 3.
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

// Cuts `s` to at most `maxBytes` bytes of UTF-8 at a boundary between user-perceived
// characters, so that no emoji sequence, surrogate pair or accent is split.
void cutToBytes(std::u16string& s, size_t maxBytes) {
  if (utf8Bytes(s) <= maxBytes) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("Unicode text boundaries are unavailable.");
  // The iterator reads from u without owning it, so u must live as long as the loop.
  icu::UnicodeString u(s.data(), static_cast<int32_t>(s.size()));
  it->setText(u);
  // keep is the last boundary that still fits. With maxBytes 5 and three two-byte letters, bytes
  // runs 2, 4, 6 and keep stays at 2. If even the first character is too long, nothing is left.
  size_t keep = 0;
  size_t bytes = 0;
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    bytes += utf8Bytes(std::u16string_view(s).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    if (bytes > maxBytes) break;
    keep = static_cast<size_t>(end);
  }
  s.resize(keep);
}

}  // namespace

std::string sanitizeName(std::string_view text, int limit, size_t maxBytes) {
  std::u16string in = nfc(text);
  std::u16string out;
  out.reserve(in.size());
  // In "a : b" the space and the colon's own " -" merge into one pending space, giving "a - b".
  // White space before the first visible character is dropped because out is still empty.
  bool pendingSpace = false;
  for (char16_t c : in) {
    if (c <= 0x1F || c == 0x7F) continue;
    if (c == u'<' || c == u'>' || c == u'|' || c == u'?' || c == u'*') continue;
    std::u16string_view piece;
    char16_t one[1] = {c};
    if (c == u'/' || c == u'\\') {
      piece = u"-";
    } else if (c == u':') {
      piece = u" -";
    } else if (c == u'"') {
      piece = u"'";
    } else {
      piece = std::u16string_view(one, 1);
    }
    for (char16_t p : piece) {
      // Runs of white space collapse to one space, written when the next visible character
      // arrives, so trailing white space never reaches the output.
      if (isNameSpace(p)) {
        pendingSpace = true;
        continue;
      }
      if (pendingSpace && !out.empty()) out.push_back(u' ');
      pendingSpace = false;
      out.push_back(p);
    }
  }
  // A negative limit would turn into a huge size_t and disable the cut.
  if (limit < 0) limit = 0;
  if (out.size() > static_cast<size_t>(limit)) {
    size_t cut = static_cast<size_t>(limit);
    // Never leave half of a surrogate pair: the character that straddles the limit goes whole.
    if (cut > 0 && U16_IS_LEAD(out[cut - 1])) --cut;
    out.resize(cut);
    trimSpaces(out);
  }
  // A name the file system refuses ("File name too long") would fail the download for good.
  if (utf8Bytes(out) > maxBytes) {
    cutToBytes(out, maxBytes);
    trimSpaces(out);
  }
  while (!out.empty() && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
  if (out.empty()) return "_";
  // Tested after the cuts, because a cut can create a reserved name: "context" at limit 3 becomes
  // "con" and then "con_".
  if (isReserved(out)) out.push_back(u'_');
  std::string result;
  icu::UnicodeString(out.data(), static_cast<int32_t>(out.size())).toUTF8String(result);
  return result;
}

std::string lowerName(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system language: "I" becomes "i" even
  // under Turkish settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lyricsSidePath(std::string_view audioPath) {
  // A separator after the last dot means the dot belongs to a folder: "v1.2/song" gives
  // "v1.2/song.lrc", while "a.b.mp3" gives "a.b.lrc".
  size_t dot = audioPath.find_last_of('.');
  if (dot != std::string_view::npos &&
      audioPath.find_first_of("/\\", dot + 1) == std::string_view::npos) {
    return std::string(audioPath.substr(0, dot)) + ".lrc";
  }
  return std::string(audioPath) + ".lrc";
}

}  // namespace kelvora::catalogue
