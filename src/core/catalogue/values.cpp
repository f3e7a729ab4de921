/*
 * Narrows a view from both ends, one decoded character at a time, with ICU's macros; the result
 * points into the caller's bytes, so it lives no longer than they do.
 */
#include "catalogue/values.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kelvora::catalogue {

bool isTrimmedSpace(char32_t c) { return c == 0xFEFF || u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trimUnicode(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // ICU gives a negative c for malformed bytes, and the trimming stops there.
    if (c < 0 || !isTrimmedSpace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !isTrimmedSpace(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace kelvora::catalogue
