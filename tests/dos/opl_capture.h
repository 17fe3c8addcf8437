// The OPL register writes of a DOSBox raw OPL capture (DRO 2.0) and of `nimba render`, and how a
// capture records what a player wrote: it opens at the first key-on with a dump of the
// registers, and leaves out every write of the value a register already holds.
#pragma once

#include <string>
#include <vector>

namespace opl_capture {

// One OPL register write: when (ms from the first), which register (0x000..0x1FF), what value.
struct OplWrite {
  long ms;
  int reg;
  int value;
};

// The writes as text, a line each: "ms register value".
std::string shown(const std::vector<OplWrite>& writes);

// The register writes of a raw OPL capture (DRO 2.0): a header, a code map, then code and
// value pairs, two of the codes being delays.
std::vector<OplWrite> dro_writes(const std::string& path);

// The opl lines of `nimba render FILE [words]`, run in `folder`.
std::vector<OplWrite> rendered_writes(const std::string& folder, const std::string& file,
                                      const std::vector<std::string>& words);

// Whether the write keys a voice on (register B0h..B8h of either set with bit 5).
bool is_key_on(const OplWrite& write);

// The writes from the first key-on on, as a raw OPL capture records them (times counted from
// there): only those that change the register, the timer register 004h left out. Before the
// first key-on the capture holds no writes but a dump of the registers; `before` gets the
// writes that went there.
std::vector<OplWrite> as_captured(const std::vector<OplWrite>& writes,
                                  std::vector<OplWrite>* before);

// The writes from the first key-on on as a raw capture of NIMBA.COM's play records them:
// NIMBA.COM cleared the OPL at its load, so the capture leaves out writes of 0 to a register not
// written since, as it leaves out every write of the value a register holds.
std::vector<OplWrite> as_captured_after_load(const std::vector<OplWrite>& writes);

// A capture's writes from its first key-on on, times counted from there; the writes before it
// (the capture's dump of the registers) go to `dump`. The timer register 004h is left out.
std::vector<OplWrite> from_first_key_on(const std::vector<OplWrite>& writes,
                                        std::vector<OplWrite>* dump);

}  // namespace opl_capture
