// The output hooks of the model's tests that record what the players send, as text.
#pragma once

#include <string>
#include <vector>

namespace recorded {

// What the players sent through the output hooks, one entry per item: "MS midi XX XX",
// "MS opl RRR VV" or "MS marker N".
extern std::vector<std::string> output;

// `value` in `digits` lower-case hexadecimal digits.
std::string hex(unsigned value, int digits);

}  // namespace recorded
