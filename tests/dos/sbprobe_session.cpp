// SBPROBE's sessions: their programs, and its watches read back on the host.
#include "dos/sbprobe_session.h"

#include <stdio.h>

#include <algorithm>
#include <sstream>

#include "dos/dosbox.h"

namespace sbprobe {

// Fills a session's folder and turns the watch that SBPROBE printed into numbers a test can check.
// Copying stops at the first program that fails and gives its name, so an empty result means that
// all four arrived. Watch text goes through watched first; distinct and monotonic then take its
// pairs, with `right` choosing the second register.
std::string copy_programs(const std::string& folder) {
  std::string dos = dosbox::folder_of("DOS_DIR", DOS_FOLDER);
  for (const char* program : {"NIMBA.COM", "MIXCTL.COM", "MUSIC.COM"}) {
    if (!dosbox::copy_file(dos + "/" + program, folder + "/" + program)) {
      return program;
    }
  }
  std::string probe = dosbox::folder_of("PROBE_DIR", PROBE_FOLDER) + "/SBPROBE.COM";
  return dosbox::copy_file(probe, folder + "/SBPROBE.COM") ? "" : "SBPROBE.COM";
}

std::vector<std::pair<int, int>> watched(const std::string& text) {
  std::vector<std::pair<int, int>> pairs;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned left = 0;
    unsigned right = 0;
    // Lines that do not start with two hex numbers are passed over; "1F 08" gives the pair 31, 8.
    if (sscanf(line.c_str(), "%x %x", &left, &right) == 2) {
      pairs.push_back({static_cast<int>(left), static_cast<int>(right)});
    }
  }
  return pairs;
}

size_t distinct(const std::vector<std::pair<int, int>>& pairs, bool right) {
  std::vector<int> seen;
  for (const auto& pair : pairs) {
    int value = right ? pair.second : pair.first;
    if (std::find(seen.begin(), seen.end(), value) == seen.end()) {
      seen.push_back(value);
    }
  }
  return seen.size();
}

bool monotonic(const std::vector<std::pair<int, int>>& pairs, bool right, bool rising) {
  for (size_t i = 1; i < pairs.size(); i++) {
    int before = right ? pairs[i - 1].second : pairs[i - 1].first;
    int now = right ? pairs[i].second : pairs[i].first;
    // Equal neighbours pass in both directions, and fewer than two pairs count as monotonic.
    if (rising ? now < before : now > before) {
      return false;
    }
  }
  return true;
}

}  // namespace sbprobe
