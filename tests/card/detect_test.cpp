// What a load finds, against the port recorder's device models: each Sound Blaster by its DSP
// version, a mixer that does not answer, an OPL2 and an OPL3 by their timers, an MPU-401 or an
// OPL alone, nothing at all; and the card line that says so.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "card.h"
#include "card/fake_ports.h"
#include "fake/fake_platform.h"
#include "ports.h"
#include "sb16.h"

namespace {

using fake_ports::Mixer;

// The devices of a case: a DSP of `version` (0: none), a mixer, an MPU-401 or not, an OPL of
// `opl` (2, 3 or 0 for none).
fake_ports::Devices devices(uint16_t version, Mixer mixer, bool mpu, int opl) {
  // Fields not set here keep the defaults of Devices, the MPU-401's port among them; a case that
  // needs another port changes the result.
  fake_ports::Devices made;
  made.dsp = version != 0;
  made.dsp_version = version;
  made.mixer = mixer;
  made.mpu_present = mpu;
  made.opl = opl;
  return made;
}

// One machine and BLASTER setting with what the search must make of them. A null `blaster` stands
// for a variable that is not set.
struct DetectCase {
  const char* name;
  const char* blaster;
  fake_ports::Devices devices;
  // Set when any part answers, not just a Sound Blaster: an OPL2 alone gives 1 with reason
  // CARD_NO_SETTING.
  uint16_t present;
  uint16_t reason;
  uint16_t mixer_kind;
  uint16_t has_mpu;
  uint16_t opl;
  // The whole text card_print puts out, its line breaks and the indent of a second line included.
  const char* line;
};

// Each case sets up the device models, runs card_find against them and checks both the fields of
// the card and the text card_print makes of them. A new case needs its own name, as the name is
// what tells a failure apart.
TEST(Detect, TellsEachCardByItsDspMixerMpuAndOpl) {
  const char* const dosbox_sb16 = "A220 I7 D1 H5 T6";
  const DetectCase cases[] = {
      {"SB16", dosbox_sb16, devices(0x0405, Mixer::SB16, true, 3), 1, CARD_FOUND, MIXER_SB16, 1,
       OPL_3, "card: Sound Blaster 16 (DSP 4.05) at 0x220, MPU-401 at 0x330, OPL3 at 0x388\n"},
      {"SB Pro 2", "A220 I7 D1 T4", devices(0x0302, Mixer::SB_PRO, false, 2), 1, CARD_FOUND,
       MIXER_SB_PRO, 0, OPL_2,
       "card: Sound Blaster Pro (DSP 3.02) at 0x220, no MPU-401, OPL2 at 0x388\n"},
      {"SB Pro", "A220 I7 D1 T2", devices(0x0300, Mixer::SB_PRO, true, 2), 1, CARD_FOUND,
       MIXER_SB_PRO, 1, OPL_2,
       "card: Sound Blaster Pro (DSP 3.00) at 0x220, MPU-401 at 0x330, OPL2 at 0x388\n"},
      {"SB 2.0: no mixer", "A220 I7 D1 T3", devices(0x0201, Mixer::NONE, true, 2), 1, CARD_FOUND,
       MIXER_NONE, 1, OPL_2,
       "card: Sound Blaster 2.0 (DSP 2.01) at 0x220, no mixer, MPU-401 at 0x330,\n"
       "      OPL2 at 0x388\n"},
      {"SB 1.x: no mixer", "A220 I7 D1 T1", devices(0x0105, Mixer::NONE, true, 2), 1, CARD_FOUND,
       MIXER_NONE, 1, OPL_2,
       "card: Sound Blaster (DSP 1.05) at 0x220, no mixer, MPU-401 at 0x330,\n"
       "      OPL2 at 0x388\n"},
      {"a later DSP is a 16 as well", dosbox_sb16, devices(0x040D, Mixer::SB16, true, 3), 1,
       CARD_FOUND, MIXER_SB16, 1, OPL_3,
       "card: Sound Blaster 16 (DSP 4.13) at 0x220, MPU-401 at 0x330, OPL3 at 0x388\n"},
      // Only the mixer the DSP names is tried: a 2.0 gets none even where SB Pro registers
      // would answer, a Pro none where the SB16's would.
      {"SB 2.0 with registers", "A220 T3", devices(0x0201, Mixer::SB16, true, 3), 1, CARD_FOUND,
       MIXER_NONE, 1, OPL_3,
       "card: Sound Blaster 2.0 (DSP 2.01) at 0x220, no mixer, MPU-401 at 0x330,\n"
       "      OPL3 at 0x388\n"},
      {"an SB16 whose mixer does not answer", dosbox_sb16, devices(0x0405, Mixer::NONE, true, 3), 1,
       CARD_FOUND, MIXER_NONE, 1, OPL_3,
       "card: Sound Blaster 16 (DSP 4.05) at 0x220, no mixer, MPU-401 at 0x330,\n"
       "      OPL3 at 0x388\n"},
      {"an SB Pro whose mixer does not answer", "A220 T4", devices(0x0302, Mixer::NONE, true, 3), 1,
       CARD_FOUND, MIXER_NONE, 1, OPL_3,
       "card: Sound Blaster Pro (DSP 3.02) at 0x220, no mixer, MPU-401 at 0x330,\n"
       "      OPL3 at 0x388\n"},
      {"a type that disagrees is named", dosbox_sb16, devices(0x0302, Mixer::SB_PRO, true, 2), 1,
       CARD_FOUND, MIXER_SB_PRO, 1, OPL_2,
       "card: Sound Blaster Pro (DSP 3.02, BLASTER says T6) at 0x220, MPU-401 at 0x330,\n"
       "      OPL2 at 0x388\n"},
      {"a type that names no card", "A220 T9", devices(0x0405, Mixer::SB16, true, 3), 1, CARD_FOUND,
       MIXER_SB16, 1, OPL_3,
       "card: Sound Blaster 16 (DSP 4.05, BLASTER says T9) at 0x220, MPU-401 at 0x330,\n"
       "      OPL3 at 0x388\n"},
      {"no type: nothing to disagree", "A220", devices(0x0201, Mixer::NONE, false, 0), 1,
       CARD_FOUND, MIXER_NONE, 0, OPL_NONE,
       "card: Sound Blaster 2.0 (DSP 2.01) at 0x220, no mixer, no MPU-401, no OPL\n"},
      {"no BLASTER: an MPU-401 and an OPL3", nullptr, devices(0x0405, Mixer::SB16, true, 3), 1,
       CARD_NO_SETTING, MIXER_NONE, 1, OPL_3,
       "card: no Sound Blaster, MPU-401 at 0x330, OPL3 at 0x388\n"},
      {"no BLASTER: an OPL2 alone", nullptr, devices(0, Mixer::NONE, false, 2), 1, CARD_NO_SETTING,
       MIXER_NONE, 0, OPL_2, "card: no Sound Blaster, no MPU-401, OPL2 at 0x388\n"},
      {"no BLASTER: an MPU-401 alone", nullptr, devices(0, Mixer::NONE, true, 0), 1,
       CARD_NO_SETTING, MIXER_NONE, 1, OPL_NONE,
       "card: no Sound Blaster, MPU-401 at 0x330, no OPL\n"},
      {"nothing answers", nullptr, devices(0, Mixer::NONE, false, 0), 0, CARD_NO_SETTING,
       MIXER_NONE, 0, OPL_NONE, "card: no Sound Blaster, no MPU-401, no OPL\n"},
      {"nothing answers where BLASTER says", "A220 P330", devices(0, Mixer::NONE, false, 0), 0,
       CARD_NO_DSP, MIXER_NONE, 0, OPL_NONE,
       "card: no Sound Blaster at 0x220, no MPU-401, no OPL\n"},
      {"no base port", "I7 D1 P300", devices(0x0405, Mixer::SB16, true, 3), 1, CARD_BAD_SETTING,
       MIXER_NONE, 1, OPL_3,
       "card: no Sound Blaster (BLASTER names no base port), MPU-401 at 0x330,\n"
       "      OPL3 at 0x388\n"},
      {"no DSP at the base BLASTER names", "A260 T6", devices(0x0405, Mixer::SB16, true, 3), 1,
       CARD_NO_DSP, MIXER_NONE, 1, OPL_3,
       "card: no Sound Blaster at 0x260, MPU-401 at 0x330, OPL3 at 0x388\n"},
      {"the MPU-401 at P", "A220 P300",
       [] {
         // The model's MPU-401 is moved to the port that P300 names, read as hex. The next case
         // leaves it at its default port with the same setting, and there it must not be found.
         fake_ports::Devices made = devices(0x0405, Mixer::SB16, true, 3);
         made.mpu = 0x300;
         return made;
       }(),
       1, CARD_FOUND, MIXER_SB16, 1, OPL_3,
       "card: Sound Blaster 16 (DSP 4.05) at 0x220, MPU-401 at 0x300, OPL3 at 0x388\n"},
      {"no MPU-401 at P", "A220 P300", devices(0x0405, Mixer::SB16, true, 3), 1, CARD_FOUND,
       MIXER_SB16, 0, OPL_3,
       "card: Sound Blaster 16 (DSP 4.05) at 0x220, no MPU-401, OPL3 at 0x388\n"},
  };
  for (const DetectCase& c : cases) {
    // Both fakes start afresh for each case, so that neither device state nor printed text of the
    // case before counts in this one.
    fake_ports::reset(c.devices);
    fake::reset();
    Card card;
    card_find(&card, c.blaster);
    EXPECT_EQ(card.present, c.present) << c.name;
    EXPECT_EQ(card.reason, c.reason) << c.name;
    // The version is kept only for a card that was found: with no BLASTER the model may hold a DSP
    // 4.05, yet the field must be 0.
    EXPECT_EQ(card.dsp_version, c.reason == CARD_FOUND ? c.devices.dsp_version : 0) << c.name;
    EXPECT_EQ(card.mixer_kind, c.mixer_kind) << c.name;
    EXPECT_EQ(card.has_mpu, c.has_mpu) << c.name;
    EXPECT_EQ(card.opl, c.opl) << c.name;
    card_print(&card);
    EXPECT_EQ(fake::output, c.line) << c.name;
    std::istringstream lines(fake::output);
    std::string line;
    // getline drops the line break, so the size is the columns used. The longest first line, that
    // of the SB Pro whose BLASTER says T6, takes exactly 79; the OPL2 part after it would not fit
    // and goes to a second line.
    while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), 79u) << c.name << ": " << line;
    }
  }
}

// A DSP that is there but gives no version counts as no DSP at all, and since the version decides
// which mixer to try, no mixer is found either.
TEST(Detect, ADspThatDoesNotTellItsVersionIsNone) {
  fake_ports::Devices made = devices(0x0405, Mixer::SB16, true, 3);
  made.dsp_version_answers = false;
  fake_ports::reset(made);
  Card card;
  card_find(&card, "A220 T6");
  EXPECT_EQ(card.reason, CARD_NO_DSP);
  EXPECT_EQ(card.mixer_kind, MIXER_NONE);
  // The wait for the answer is bounded.
  EXPECT_LE(fake_ports::reads_of(0x22E), 2u * DEVICE_WAIT);
}

// Looking for a mixer may change its registers, so this sets the master level beforehand and
// expects the same value after the search, on both kinds of mixer.
TEST(Detect, TheMixerIsLeftAsItWas) {
  for (Mixer mixer : {Mixer::SB16, Mixer::SB_PRO}) {
    // The DSP version has to go with the mixer, as card_find tries only the kind that the version
    // names.
    fake_ports::reset(devices(mixer == Mixer::SB16 ? 0x0405 : 0x0302, mixer, true, 3));
    uint8_t master = mixer == Mixer::SB16 ? 0x30 : 0x22;
    // 224h picks the mixer register and 225h takes its value, so the order of the two writes
    // matters.
    port_out(0x224, master);
    port_out(0x225, 0xA8);
    // Read back instead of taken to be A8h, so that the test does not rest on which bits the model
    // keeps. It must not be 0, or a register left cleared would pass for a restored one.
    uint8_t before = fake_ports::mixer_register(master);
    ASSERT_NE(before, 0);
    Card card;
    card_find(&card, "A220");
    // Without a mixer found, an unchanged register would prove nothing.
    EXPECT_NE(card.mixer_kind, MIXER_NONE);
    EXPECT_EQ(fake_ports::mixer_register(master), before);
  }
}

// An OPL3 is cleared in both register banks, an OPL2 in its one: nothing reaches the ports of
// a second bank it does not have. An OPL3 takes writes to its second bank only in OPL3 mode:
// the clear turns it on before the first of them, and off as its last write.
TEST(Detect, TheOplIsClearedInTheBanksItHas) {
  for (int opl : {2, 3}) {
    fake_ports::reset(devices(0x0405, Mixer::SB16, true, opl));
    Card card;
    card_find(&card, "A220");
    std::string written = fake_ports::writes();
    // 388h and 389h are the address and data ports of the first bank, 38Ah and 38Bh those of the
    // second. F5h is the last register of a bank, so a zero written there shows that the clear
    // went to its end.
    EXPECT_NE(written.find("388=f5 389=00"), std::string::npos) << opl;
    EXPECT_EQ(written.find("38a=f5 38b=00") != std::string::npos, opl == 3) << opl;
    // Looked for by port alone, so that any write at all to the second bank of an OPL2 fails,
    // whatever the register.
    EXPECT_EQ(written.find("38a=") != std::string::npos, opl == 3) << opl;
    EXPECT_EQ(written.find("38b=") != std::string::npos, opl == 3) << opl;
    if (opl == 3) {
      const std::string mode_on = "38a=05 38b=01";
      const std::string mode_off = "38a=05 38b=00";
      // The first write to the second bank's address port must be the one that turns OPL3 mode on.
      // Were that write absent, the two positions would differ and the check would fail.
      EXPECT_EQ(written.find("38a="), written.find(mode_on)) << written;
      // The tail of the recorded writes is compared, so nothing may follow the write that turns
      // the mode off.
      EXPECT_EQ(written.substr(written.size() - mode_off.size()), mode_off) << written;
    }
  }
}

TEST(Detect, TheLineCountsWhatWasDropped) {
  fake_ports::reset(devices(0x0302, Mixer::SB_PRO, true, 2));
  Card card;
  card_find(&card, "A220 T4");
  // The counts are set by hand, as no music plays here. 65535 is where the OPL count stops, so the
  // line must print it as it stands.
  card.midi_dropped = 7;
  card.opl_dropped = 65535;
  // Emptied just before printing, so that the comparison covers the text of card_print alone.
  fake::reset();
  card_print(&card);
  EXPECT_EQ(fake::output,
            "card: Sound Blaster Pro (DSP 3.02) at 0x220, MPU-401 at 0x330, OPL2 at 0x388,\n"
            "      7 MIDI bytes dropped, 65535 second-bank OPL writes dropped\n");
  // Zeroed and never searched for: the reason alone must choose this line, with no word on the
  // MPU-401 or OPL.
  Card none = {};
  none.reason = CARD_NOT_WANTED;
  fake::reset();
  card_print(&none);
  EXPECT_EQ(fake::output, "card: none (--no-card)\n");
}

}  // namespace
