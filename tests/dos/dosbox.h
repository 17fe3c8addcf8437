// Runs batch files in headless DOSBox sessions for the tests, and finds the built .COM files.
#pragma once

#include <string>
#include <vector>

#include "support/required.h"

namespace dosbox {

// Why DOSBox tests cannot run here (no dosbox or timeout command on the PATH), or empty.
std::string missing_tools();

// Runs `lines` as a batch file in one DOSBox session with `folder` mounted as C: and the current
// drive; the session ends after the last line or after `seconds`. `config` holds further
// sections of DOSBox settings ("[midi]\nmpu401=none\n"); a section named again overrides
// the runner's own settings. Gives an empty text on success, else what went wrong (the session
// timed out or never reached the end of the batch file).
std::string run(const std::string& folder, const std::vector<std::string>& lines, int seconds,
                const std::string& config = "");

// Writes `lines` as RUN.BAT (ending with a line that marks the end) and the settings of a
// session as dosbox.conf into `folder`, as run() does, for a caller that starts DOSBox itself
// (`dosbox -conf dosbox.conf` in the folder). Gives "" or what went wrong.
std::string prepare(const std::string& folder, const std::vector<std::string>& lines,
                    const std::string& config);

// True when the batch file that prepare() wrote ran to its end.
bool finished(const std::string& folder);

// The full path of `tool` on the PATH, or "" when it is not there.
std::string find_on_path(const std::string& tool);

// The batch lines that write the exact exit status of the program run just before them into
// `file` as "status N" (N from 0 to 15, or "status high" above).
std::vector<std::string> save_status(const std::string& file);

// The status that save_status wrote into `path`: 0 to 15, 16 for "high", -1 when unreadable.
int read_status(const std::string& path);

// The whole content of a file, "" when it cannot be read; with CR LF turned into LF when asked.
std::string read_file(const std::string& path, bool crlf_to_lf);

// The folder that the environment variable `variable` names, or `built_in` when it is unset or
// empty.
std::string folder_of(const char* variable, const char* built_in);

// Copies the file `from` to `to` byte for byte; false when either cannot be opened or the copy
// fails.
bool copy_file(const std::string& from, const std::string& to);

}  // namespace dosbox

// Skips the test when DOSBox is missing, or fails it when CI=true.
#define REQUIRE_DOSBOX() \
  REQUIRE_TOOLS(dosbox::missing_tools(), "install Debian's dosbox to run this test")
