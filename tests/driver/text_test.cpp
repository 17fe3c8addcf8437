// The core's one name-table search, which every program's words go through.
#include <gtest/gtest.h>

#include "text.h"

namespace {

TEST(TextLookup, IgnoresLetterCaseAndStopsAtTheEmptyEntry) {
  const char* const table[] = {"load", "fail", "--no-buffer", "", "after"};
  EXPECT_EQ(text_lookup(table, "load"), 0);
  EXPECT_EQ(text_lookup(table, "FAIL"), 1);
  EXPECT_EQ(text_lookup(table, "--No-Buffer"), 2);
  EXPECT_EQ(text_lookup(table, "loa"), -1);
  EXPECT_EQ(text_lookup(table, "loads"), -1);
  EXPECT_EQ(text_lookup(table, ""), -1);
  EXPECT_EQ(text_lookup(table, "after"), -1);
}

}  // namespace
