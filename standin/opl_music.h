// FM music as the OPL gets it, for `nimba make-sqx --from` and `nimba render --fm|--wav`: the
// OPL writes (and markers) of an SQX file as the model's FM player plays it, of a MIDI file
// played by the model's sequencer through the FM synthesizer, or of a DOSBox raw OPL capture;
// and the SQX file that plays them again.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bank.h"
#include "render.h"

// One item: an OPL register write, or a marker passed (`reg` OPL_MARKER, `value` its number).
struct OplItem {
  uint32_t ms;
  uint16_t reg;
  uint16_t value;
};
const uint16_t OPL_MARKER = 0xFFFF;

struct OplMusic {
  std::vector<OplItem> items;  // in time order
  uint32_t end_ms = 0;         // when the music ends
  bool midi = false;           // it came from a MIDI file, through the synthesizer
};

// The bank MIDI music plays with: the file `name` when not null, else the one the driver keeps
// (`nimba load --bank`), else the built-in one (null). A bank that cannot be read is reported
// on standard error; the result is then false.
bool choose_bank(const char* name, const Bank** bank);

// The message for a bank file that bank_load refused: "bank 'NAME' ...".
std::string bank_problem(const char* name, BankFault fault, uint16_t index);

// Plays the SQX or MIDI file `name` (its content decides) through the model on a state of its
// own, as `nimba render` does, and collects what the OPL gets: the SQX file's writes with the
// FM options, or what the synthesizer makes of the MIDI file with `bank` on an OPL3 (`opl3`) or
// an OPL2. A refused file gives RENDER_REFUSED with the load's detail.
RenderResult opl_music_play(const char* name, const RenderOptions* options, const Bank* bank,
                            bool opl3, OplMusic* music, uint16_t* detail);

// The writes of a DOSBox raw OPL capture (DRO 2.0) with their times; "" when it was read, else
// what is wrong with it.
std::string opl_music_from_dro(const std::string& bytes, OplMusic* music);

// An SQX file that plays `music`'s writes and markers at their times, at `rate` ticks a second:
// each item comes at the first tick that is not before its time (so at most a tick late), the
// end event at the end. A gap of more than 65535 ticks is bridged by writes of 0 to register 0,
// which no OPL uses.
std::string sqx_of(const OplMusic& music, uint16_t rate);

// The lines of `nimba render`'s text for the music's items: "MS opl RRR VV", "MS marker N" and
// "MS end".
void print_opl_music(const OplMusic& music);
