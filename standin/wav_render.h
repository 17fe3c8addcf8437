// `nimba render --wav`: what FM music sounds like, through the OPL3 emulator of Debian's
// libadplug (Nuked OPL3), as a WAV file of 16-bit stereo samples at 44100 Hz.
#pragma once

#include <string>

#include "nimba.h"
#include "opl_music.h"

const unsigned WAV_RATE = 44100;
// What is rendered after the music's end, so that the last notes' release is heard.
const unsigned WAV_TAIL_MS = 1000;

// Whether this build has the emulator.
bool wav_render_available(void);

// Writes `music` to the WAV file `path`, its level that of the Music source of `mixer` as the
// Sound Blaster 16's mixer applies it (2 dB a step of 8 levels, 62 dB down at 0), left and
// right apart, with its pan; a fade or pan running there moves on with the music's time.
// A progress line goes to standard error when it is a terminal. "" when written, else what
// went wrong.
std::string wav_render(const OplMusic& music, NimbaState* mixer, const char* path);
