/*
 * Checks that error number 2 yields the system's text plus number.
 */
#include <gtest/gtest.h>
#include "host/errors.h"
TEST(Smoke, OsErrorText) { EXPECT_EQ(kelvora::host::osErrorText(2), "No such file or directory (os error 2)"); }
