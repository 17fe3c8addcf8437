// The DOSBox sessions that SBPROBE watches: the programs copied into a session's folder, and
// what SBPROBE prints read back on the host.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace sbprobe {

// Copies NIMBA.COM, MIXCTL.COM and MUSIC.COM (from $DOS_DIR, else the build's) and SBPROBE.COM
// (from $PROBE_DIR, else the build's) into `folder`: "" when all were copied, else the name of
// one that was not.
std::string copy_programs(const std::string& folder);

// The register pairs of a watch ("watch:RR:N"): one line "LL RR" per BIOS tick.
std::vector<std::pair<int, int>> watched(const std::string& text);

// How many distinct values the first (or, with `right`, the second) register of a watch took.
size_t distinct(const std::vector<std::pair<int, int>>& pairs, bool right);

// True when the first (or second) register's values never rise (`rising` false) or never fall.
bool monotonic(const std::vector<std::pair<int, int>>& pairs, bool right, bool rising);

}  // namespace sbprobe
