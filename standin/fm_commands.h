// The commands of `nimba` that play music on the OPL: make-sqx --from, render --fm, render --wav.
#pragma once

#include "render.h"

// make-sqx --from FILE OUT.SQX [--bank FILE] [--opl2] [--rate N]: the words after --from.
int cmd_make_sqx_from(int count, char** words);

// How `nimba render` plays a file on the OPL.
struct OplRenderWords {
  const char* bank;  // --bank FILE, or null
  bool opl2;         // --opl2
  const char* wav;   // --wav OUT.WAV, or null: print the writes
};

// `nimba render FILE --fm` (the OPL writes as text) and `nimba render --wav OUT.WAV FILE`.
int render_on_opl(const char* file, const RenderOptions* options, const OplRenderWords* words);

// Reports a music file the driver refused (`detail`) on standard error; NIMBA_EXIT_FAILED.
// The control program defines it.
int report_refused(const char* name, uint16_t detail);
