// Debian's freedoom package for the tests that play real General MIDI music on the OPL: its two
// WAD files hold an OPL2 bank (the lump GENMIDI) and the games' songs as MIDI files (the lumps
// D_...). The package is fetched at test time with `apt-get download` and unpacked with
// `dpkg-deb -x`, once per build folder.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The bytes of the package's WAD file `name` ("freedoom1.wad", "freedoom2.wad"); "" when it
// cannot be had, and then *problem says why.
std::string freedoom_wad(const std::string& name, std::string* problem);

// A lump of a WAD file by name: "IWAD" or "PWAD", the lump count and the directory's offset,
// then 16-byte entries of offset, size and an 8-byte name. "" when the WAD has no such lump.
std::string wad_lump(const std::string& wad, const std::string& name);

// The names of the WAD's lumps that begin with `prefix`, in the WAD's order.
std::vector<std::string> wad_lumps(const std::string& wad, const std::string& prefix);

}  // namespace test_support
