#include <gtest/gtest.h>

#include "matching/text.h"

namespace kelvora::matching::text {
namespace {

TEST(Text, Placeholder) { EXPECT_EQ(toUtf8(compact("A B")), "ab"); }

}  // namespace
}  // namespace kelvora::matching::text
