// DOSBox in a virtual X display (Xvfb), for what only a window can do: its hotkeys capture what
// its OPL receives (a raw OPL file) and what it sounds like (a WAV file). The batch file stops
// at pause points; at each the host sends the hotkeys of that point to the window (through
// xdotool, which uses XSendEvent for a window that is not focused) and then a space.
#pragma once

#include <string>
#include <vector>

#include "support/required.h"

namespace xcapture {

// DOSBox's default hotkeys: the raw OPL capture and the WAV capture, each starts and stops.
extern const char* const OPL_CAPTURE_KEY;
extern const char* const WAV_CAPTURE_KEY;

// Why the captures cannot run here (no Xvfb or xdotool), or "".
std::string missing_tools();

// The batch lines of pause point `n`: the marker file the host waits for, then PAUSE.
std::vector<std::string> pause_point(int n);

// Runs `lines` in DOSBox in a new Xvfb display, with `folder` as C: and the captures written to
// `folder`/cap; `keys[n]` are the hotkeys sent at pause point n. `config` as for dosbox::run.
// Gives "" on success, else what went wrong.
std::string run(const std::string& folder, const std::vector<std::string>& lines,
                const std::vector<std::vector<std::string>>& keys, int seconds,
                const std::string& config);

// The files of `folder`/cap whose names end with `extension` (".dro", ".wav"), sorted.
std::vector<std::string> captures(const std::string& folder, const std::string& extension);

}  // namespace xcapture

// Skips the test when Xvfb or xdotool is missing, or fails it when CI=true.
#define REQUIRE_XCAPTURE() \
  REQUIRE_TOOLS(xcapture::missing_tools(), "install Debian's xvfb and xdotool to run this test")
