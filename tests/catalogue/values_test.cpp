/*
 * Checks two helpers on tables and single values: trimUnicode, which strips white space from both
 * ends of UTF-8 text, and wholeNumber, which turns a Json value into an integer of the chosen type
 * or nullopt.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "catalogue/values.h"

namespace kelvora::catalogue {
namespace {

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAndTheByteOrderMark) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The lone C2 and A0 bytes would form a no-break space if adjacent; apart they must stay, and
  // they shield the spaces inside them. The literal before "b" is split because b is a hex digit
  // and would join the escape.
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0link\xC2\xA0", "link"},                    // no-break space
      {"\xEF\xBB\xBF[00:01.00]x", "[00:01.00]x"},          // byte-order mark
      {"\xE2\x80\xAF\xE3\x80\x80x\xE2\x80\x83", "x"},      // narrow no-break, ideographic, em space
      {"\xC2\x85x\xE2\x80\xA8", "x"},                      // next line, line separator
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                  // inside: kept
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is no white space
      {"\xC2 x \xA0", "\xC2 x \xA0"},                      // bytes that are not UTF-8 stay
      {"\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicode(c.text), c.want) << c.text;
}

TEST(WholeNumber, ChecksRangeAndFiniteness) {
  EXPECT_EQ(wholeNumber<int>(Json(12)), 12);
  EXPECT_EQ(wholeNumber<int>(Json(-7)), -7);
  EXPECT_EQ(wholeNumber<int>(Json(3.99)), 3);
  EXPECT_EQ(wholeNumber<int>(Json(-3.99)), -3);
  EXPECT_EQ(wholeNumber<int>(Json(2147483647.0)), 2147483647);
  EXPECT_EQ(wholeNumber<int>(Json(-2147483648.0)), std::numeric_limits<int>::min());
  EXPECT_EQ(wholeNumber<int>(Json(2147483648.0)), std::nullopt);
  // 2^40 has only zeros in its low 32 bits, so narrowing before the range check would give 0.
  EXPECT_EQ(wholeNumber<int>(Json(int64_t{1} << 40)), std::nullopt);
  EXPECT_EQ(wholeNumber<int>(Json(1e300)), std::nullopt);
  EXPECT_EQ(wholeNumber<int>(Json(-1e300)), std::nullopt);
  EXPECT_EQ(wholeNumber<int>(Json(std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(wholeNumber<int>(Json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  // Reinterpreted as signed, this value would be -1.
  EXPECT_EQ(wholeNumber<int64_t>(Json(std::numeric_limits<uint64_t>::max())), std::nullopt);
  EXPECT_EQ(wholeNumber<int64_t>(Json(uint64_t{9223372036854775807ULL})), INT64_MAX);
  // A double cannot hold INT64_MAX, which rounds up to 2^63, so a check against the rounded limit
  // must exclude the limit itself. -2^63 is exact and in range.
  EXPECT_EQ(wholeNumber<int64_t>(Json(9.2233720368547758e18)), std::nullopt);  // 2^63
  EXPECT_EQ(wholeNumber<int64_t>(Json(-9.2233720368547758e18)), INT64_MIN);
  for (const Json& j : {Json("12"), Json(true), Json(), Json::array({1}), Json::object()})
    EXPECT_EQ(wholeNumber<int64_t>(j), std::nullopt) << j.dump();
}

}  // namespace
}  // namespace kelvora::catalogue
