// Whether the tests run in CI.
#include "support/required.h"

#include <stdlib.h>

namespace test_support {

bool in_ci() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace test_support
