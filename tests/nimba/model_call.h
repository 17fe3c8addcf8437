// One driver call into the model as a program makes it, for the model's tests.
#pragma once

#include <stdint.h>

#include "nimba.h"

// The data segment of the calling program, where its file names lie.
const uint16_t CALLER_DS = 0x2000;

// Calls `function` with AX and DX in the caller's data segment; gives the registers as the model
// left them.
inline NimbaRegs model_call(NimbaState* state, uint16_t function, uint16_t ax = 0,
                            uint16_t dx = 0) {
  NimbaRegs regs = {ax, function, 0, dx, 0, 0, CALLER_DS, 0};
  nimba_interrupt(state, &regs);
  return regs;
}
