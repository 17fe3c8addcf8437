// Tests that need tools from outside the build: skipped where a tool is missing, failed in CI
// (CI=true), where every tool the tests need must be installed.
#pragma once

#include <string>

namespace test_support {

// Whether this run is CI's: CI=true.
bool in_ci();

}  // namespace test_support

// Ends the test (or its set-up) when `missing`, a text naming what is missing, is not empty:
// a failure in CI, elsewhere a skip that shows `hint`. Needs <gtest/gtest.h>.
#define REQUIRE_TOOLS(missing, hint)                     \
  do {                                                   \
    std::string missing_tools_ = (missing);              \
    if (!missing_tools_.empty()) {                       \
      if (test_support::in_ci()) {                       \
        FAIL() << missing_tools_ << " (required in CI)"; \
      }                                                  \
      GTEST_SKIP() << missing_tools_ << "; " << (hint);  \
    }                                                    \
  } while (0)
