// What the programs do with a loaded state, for the tests that forge state files.
#include "nimba/state_exercise.h"

#include <string.h>

#include "driver.h"
#include "nimba.h"
#include "status.h"

namespace {

const uint16_t REGISTER_VALUES[] = {0, 1, 4, 5, 0x00FF, 0x7FFF, 0x8000, 0xFFFF};
const uint16_t ENTRY_FUNCTIONS[] = {ENTRY_SET_DIVISOR, ENTRY_TRANSPOSE, ENTRY_SET_REPEAT, 99};
// The last step is the longest that still counts as forward; from 2^31 ms on the model reads the
// clock as going back.
const uint32_t CLOCK_STEPS[] = {0, 1, 17, 1000, 65536, 3600000, 0x7FFFFFFF};

// The clock moved on by `ms` since the state's last look, then brought up to it.
void look_after(NimbaState* state, uint32_t ms) {
  // Moves the state's last look back, not the clock on. Unsigned wrapping keeps the distance right
  // even when `ms` exceeds the clock: at 5000, a step of 65536 still differs by 65536.
  state->last_ms = nimba_now_ms() - ms;
  nimba_sync(state);
}

}  // namespace

void exercise_state(const HostedState& state) {
  static NimbaState copy;
  for (int i = 0; nimba_function_names[i][0] != '\0'; i++) {
    for (uint16_t value : REGISTER_VALUES) {
      // Copied afresh for each value, so every call meets the loaded state itself and not what the
      // call before made of it.
      copy = state.nimba;
      NimbaRegs regs = {value, nimba_function_numbers[i], value, value, 0, 0, 0x2000, 0};
      nimba_interrupt(&copy, &regs);
      look_after(&copy, 1000);
    }
  }
  for (uint16_t function : ENTRY_FUNCTIONS) {
    for (uint16_t value : REGISTER_VALUES) {
      copy = state.nimba;
      NimbaRegs regs = {value, function, 0, 0, 0, 0, 0, 0};
      nimba_fm_entry(&copy, &regs);
      look_after(&copy, 5000);
    }
  }
  for (uint32_t step : CLOCK_STEPS) {
    copy = state.nimba;
    look_after(&copy, step);
    status_print(&copy, static_cast<long>(state.clock_offset_ms));
  }
  status_print(&state.nimba, static_cast<long>(state.clock_offset_ms));
}

bool load_forged_body(const uint8_t* body, size_t size) {
  static HostedState forged;
  static uint8_t bytes[STATE_FILE_SIZE];
  // `forged` is static, so without this a short body would be filled up with bytes of the previous
  // one and not with zeros.
  memset(&forged, 0, sizeof forged);
  memcpy(&forged, body, size < sizeof forged ? size : sizeof forged);
  state_encode(&forged, bytes);
  static HostedState loaded;
  if (state_decode(bytes, sizeof bytes, &loaded) != nullptr) {
    return false;
  }
  // Runs the decoded state, as a program would get it, and not the forged one.
  exercise_state(loaded);
  return true;
}
