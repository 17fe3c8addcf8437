// NIMBA.COM on every sound card DOSBox emulates: for each Sound Blaster type and FM chip, and
// for no Sound Blaster with and without an OPL and an MPU-401, a probe program (SBPROBE) reads
// the DSP version, the OPL's status and the mixer registers before the load; NIMBA's card line,
// its sub-drivers, the registers after SETVOL and during a fade, and FM music that writes the
// second register bank must agree with what the probe found. One DOSBox session per card, so
// that the sessions run side by side.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dosbox.h"
#include "dos/sbprobe_session.h"
#include "support/process.h"
#include "support/temp_folder.h"

namespace {

// One card as DOSBox emulates it, and what DOSBox was checked to emulate for it: the DSP
// version (E1h), "" for none.
struct CardConfig {
  const char* name;
  const char* sbtype;
  const char* oplmode;
  bool mpu;
  const char* dsp;
};

const CardConfig CONFIGS[] = {
    {"sb1_opl2", "sb1", "opl2", true, "1.05"},
    {"sb1_dualopl2", "sb1", "dualopl2", true, "1.05"},
    {"sb1_opl3", "sb1", "opl3", true, "1.05"},
    {"sb1_noopl", "sb1", "none", true, "1.05"},
    {"sb2_opl2", "sb2", "opl2", true, "2.01"},
    {"sb2_dualopl2", "sb2", "dualopl2", true, "2.01"},
    {"sb2_opl3", "sb2", "opl3", true, "2.01"},
    {"sb2_noopl", "sb2", "none", true, "2.01"},
    {"sbpro1_opl2", "sbpro1", "opl2", true, "3.00"},
    {"sbpro1_dualopl2", "sbpro1", "dualopl2", true, "3.00"},
    {"sbpro1_opl3", "sbpro1", "opl3", true, "3.00"},
    {"sbpro1_noopl", "sbpro1", "none", true, "3.00"},
    {"sbpro2_opl2", "sbpro2", "opl2", true, "3.02"},
    {"sbpro2_dualopl2", "sbpro2", "dualopl2", true, "3.02"},
    {"sbpro2_opl3", "sbpro2", "opl3", true, "3.02"},
    {"sbpro2_noopl", "sbpro2", "none", true, "3.02"},
    {"sb16_opl2", "sb16", "opl2", true, "4.05"},
    {"sb16_dualopl2", "sb16", "dualopl2", true, "4.05"},
    {"sb16_opl3", "sb16", "opl3", true, "4.05"},
    {"sb16_noopl", "sb16", "none", true, "4.05"},
    {"sb16_nompu", "sb16", "opl3", false, "4.05"},
    {"nosb_opl2", "none", "opl2", true, ""},
    {"nosb_opl3", "none", "opl3", true, ""},
    {"nosb_noopl", "none", "none", true, ""},
    {"nothing", "none", "none", false, ""},
};

// Names the card in the messages of a failure.
void PrintTo(const CardConfig& card, std::ostream* out) {
  *out << card.name;
}

// The kinds of mixer that a probe reading tells.
enum class Mixer { NONE, SB_PRO, SB16 };

// What the probe read before the load.
struct Probed {
  std::string dsp;  // "4.05", or "" for none
  std::string opl;  // "OPL3", "OPL2" or ""
  Mixer mixer = Mixer::NONE;
  bool mpu = false;
  std::string sbpro;  // the register lines as printed
  std::string sb16;
};

// The registers of a "mixer" or "sbpro" line: "mixer 30:C0 31:C0 ..." as {index, value}.
std::vector<std::pair<int, int>> registers(const std::string& line) {
  std::vector<std::pair<int, int>> found;
  std::istringstream words(line);
  std::string word;
  words >> word;
  while (words >> word) {
    unsigned index = 0;
    unsigned value = 0;
    if (sscanf(word.c_str(), "%x:%x", &index, &value) == 2) {
      found.push_back({static_cast<int>(index), static_cast<int>(value)});
    }
  }
  return found;
}

// True when a register set answers at all: neither the floating bus (FFh) nor DOSBox's answer
// for a register the chip lacks (0Ah) everywhere.
bool answers(const std::string& line) {
  std::vector<std::pair<int, int>> found = registers(line);
  bool any = false;
  for (const auto& reg : found) {
    any = any || (reg.second != 0xFF && reg.second != 0x0A);
  }
  return any;
}

// The line of `text` that begins with `word`, without its line end; "" when there is none.
std::string line_of(const std::string& text, const std::string& word) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(word, 0) == 0) {
      return line;
    }
  }
  return "";
}

Probed read_probe(const std::string& text) {
  Probed probed;
  std::string dsp = line_of(text, "dsp ");
  probed.dsp = dsp == "dsp none" || dsp.empty() ? "" : dsp.substr(4);
  std::string opl = line_of(text, "opl ");
  probed.opl = opl == "opl 00 C0" ? "OPL3" : opl == "opl 06 C6" ? "OPL2" : "";
  probed.sbpro = line_of(text, "sbpro ");
  probed.sb16 = line_of(text, "mixer ");
  int major = probed.dsp.empty() ? 0 : probed.dsp[0] - '0';
  if (major >= 4 && answers(probed.sb16)) {
    probed.mixer = Mixer::SB16;
  } else if (major == 3 && answers(probed.sbpro)) {
    probed.mixer = Mixer::SB_PRO;
  }
  probed.mpu = line_of(text, "mpu ") != "mpu FF";
  return probed;
}

// The card line as NIMBA should print it for what the probe found (its continuation lines
// joined), with `type` the BLASTER T when it disagrees, "" when it does not.
std::string expected_line(const Probed& probed, const std::string& disagreeing_type) {
  static const char* const names[] = {"", "Sound Blaster", "Sound Blaster 2.0", "Sound Blaster Pro",
                                      "Sound Blaster 16"};
  std::string line = "card: ";
  if (probed.dsp.empty()) {
    line += disagreeing_type.empty() ? "no Sound Blaster" : "no Sound Blaster at 0x220";
  } else {
    int major = probed.dsp[0] - '0';
    line += std::string(names[major > 4 ? 4 : major]) + " (DSP " + probed.dsp;
    if (!disagreeing_type.empty()) {
      line += ", BLASTER says T" + disagreeing_type;
    }
    line += ") at 0x220";
    if (probed.mixer == Mixer::NONE) {
      line += ", no mixer";
    }
  }
  line += probed.mpu ? ", MPU-401 at 0x330" : ", no MPU-401";
  line += probed.opl.empty() ? ", no OPL" : ", " + probed.opl + " at 0x388";
  return line;
}

// The card line of a load's or status's output, its continuation lines (indented by six
// blanks) joined to it; every line of it must fit 79 columns.
std::string card_line(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string card;
  while (std::getline(lines, line)) {
    if (line.rfind("card: ", 0) == 0) {
      card = line;
    } else if (!card.empty() && line.rfind("      ", 0) == 0) {
      card += " " + line.substr(6);
    } else if (!card.empty()) {
      break;
    }
    EXPECT_LE(line.size(), 79u) << line;
  }
  return card;
}

// The levels a chip keeps of a level: the SB16 its top five bits.
int sb16_kept(int level) {
  return level & 0xF8;
}

// The SB Pro's register of a left and right level: the top three bits of each, left in bits 7-5
// and right in bits 3-1; Mic's level in bits 2-1.
int sbpro_register(int left, int right) {
  return (left & 0xE0) | ((right >> 4) & 0x0E);
}

// The SETVOL of the session and what each mixer then holds.
const char* const SETVOL =
    "MIXCTL SETVOL MASTER 255,0 SETVOL VOICE 100,200 SETVOL MUSIC 200,100 SETVOL CD 40,250 "
    "SETVOL LINE 130,60 SETVOL MIC 150";

std::string expected_sb16_after_setvol() {
  const int levels[] = {255, 0, 100, 200, 200, 100, 40, 250, 130, 60, 150};
  std::string line = "mixer";
  for (int i = 0; i < 11; i++) {
    char word[8];
    snprintf(word, sizeof word, " %02X:%02X", 0x30 + i, sb16_kept(levels[i]));
    line += word;
  }
  return line;
}

std::string expected_sbpro_after_setvol() {
  const int registers_of[] = {0x22, 0x04, 0x26, 0x28, 0x2E, 0x0A};
  const int values[] = {sbpro_register(255, 0),  sbpro_register(100, 200), sbpro_register(200, 100),
                        sbpro_register(40, 250), sbpro_register(130, 60),  (150 >> 5) & 0x06};
  std::string line = "sbpro";
  for (int i = 0; i < 6; i++) {
    char word[8];
    snprintf(word, sizeof word, " %02X:%02X", registers_of[i], values[i]);
    line += word;
  }
  return line;
}

class CardsTest : public ::testing::TestWithParam<CardConfig> {
 protected:
  CardsTest() : temp("dos-cards"), folder(temp.path()) {}

  void TearDown() override {
    if (HasFailure()) {
      temp.keep();
    }
  }

  std::string read(const std::string& name) { return dosbox::read_file(folder + "/" + name, true); }

  test_support::TempFolder temp;
  std::string folder;
};

// FM music of three writes to the second register bank (OPL3 mode, a voice's frequency and its
// block, no key-on) and one to the first.
const std::vector<std::string> BANK2_TUNE = {
    "make-sqx",         "BANK2.SQX",       "96",   "0:opl:0x105:0x01", "0:opl:0x1A0:0x50",
    "0:opl:0x1B0:0x0A", "0:opl:0xA0:0x41", "0:end"};

TEST_P(CardsTest, NimbaDrivesWhatTheProbeFinds) {
  REQUIRE_DOSBOX();
  const CardConfig& card = GetParam();
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(sbprobe::copy_programs(folder), "");
  process::Command make;
  make.program = process::built_program("nimba");
  make.words = BANK2_TUNE;
  make.folder = folder;
  ASSERT_EQ(process::run(make).status, 0);

  bool pro = std::string(card.sbtype).rfind("sbpro", 0) == 0;
  std::vector<std::string> lines = {"C:\\SBPROBE dsp opl sbpro mixer mpu>P0.TXT",
                                    "C:\\NIMBA>N0.TXT"};
  auto add = [&lines](const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };
  add(dosbox::save_status("S0.TXT"));
  add({"C:\\NIMBA status>N1.TXT", std::string("C:\\") + SETVOL + ">M1.TXT"});
  add(dosbox::save_status("S1.TXT"));
  add({"C:\\SBPROBE sbpro mixer>P1.TXT",
       // A fade of the Music source, one second to silence, read at every BIOS tick.
       "C:\\MIXCTL FADE MUSIC ENDVOL 0,0 DURATION 1000 YOYO OFF START>M2.TXT",
       std::string("C:\\SBPROBE watch:") + (pro ? "0x26" : "0x34") + ":24>W1.TXT",
       "C:\\MUSIC /DEBUG /START:BANK2>U1.TXT", "C:\\NIMBA status>N2.TXT", "C:\\NIMBA unload>N3.TXT",
       // A BLASTER type that names no card at all.
       "set BLASTER=A220 I7 D1 T9", "C:\\NIMBA>N4.TXT", "C:\\NIMBA unload>N5.TXT"});
  std::string config = std::string("[sblaster]\nsbtype=") + card.sbtype +
                       "\noplmode=" + card.oplmode +
                       "\n[midi]\nmpu401=" + (card.mpu ? "intelligent" : "none") + "\n";
  ASSERT_EQ(dosbox::run(folder, lines, 60, config), "");

  // The probe finds what DOSBox emulates.
  Probed probed = read_probe(read("P0.TXT"));
  std::string oplmode = card.oplmode;
  EXPECT_EQ(probed.dsp, card.dsp) << read("P0.TXT");
  EXPECT_EQ(probed.opl, oplmode == "opl3"   ? "OPL3"
                        : oplmode == "none" ? ""
                                            : "OPL2")
      << read("P0.TXT");
  EXPECT_EQ(probed.mpu, card.mpu) << read("P0.TXT");
  std::string sbtype = card.sbtype;
  EXPECT_EQ(probed.mixer, sbtype == "sb16" ? Mixer::SB16
                          : pro            ? Mixer::SB_PRO
                                           : Mixer::NONE)
      << read("P0.TXT");

  bool anything = !probed.dsp.empty() || probed.mpu || !probed.opl.empty();
  if (!anything) {
    EXPECT_EQ(read("N0.TXT"),
              "card: no Sound Blaster, no MPU-401, no OPL\n"
              "NIMBA: no sound hardware answers; not installed (--no-card loads it alone)\n");
    EXPECT_EQ(dosbox::read_status(folder + "/S0.TXT"), 1);
    EXPECT_EQ(read("N1.TXT"), "NIMBA: not installed\n");
    EXPECT_NE(read("M1.TXT").find("NIMBA not loaded into memory"), std::string::npos);
    return;
  }

  // The load says what the probe found, and installs the sub-drivers the hardware has: MIDI
  // music on the MPU-401, else through the FM synthesizer on the OPL.
  EXPECT_EQ(read("N0.TXT").rfind("NIMBA installed on vector 0x80\n", 0), 0u) << read("N0.TXT");
  EXPECT_EQ(card_line(read("N0.TXT")), expected_line(probed, "")) << read("N0.TXT");
  EXPECT_EQ(dosbox::read_status(folder + "/S0.TXT"), 0);
  std::string installed = "installed:";
  installed += probed.opl.empty() ? "" : " FM";
  installed += probed.mixer == Mixer::NONE ? "" : " AUX";
  installed += probed.mpu || !probed.opl.empty() ? " MIDI" : "";
  EXPECT_EQ(line_of(read("N1.TXT"), "installed:"), installed) << read("N1.TXT");
  EXPECT_EQ(line_of(read("N1.TXT"), "midi device:").substr(0, 16),
            probed.mpu || probed.opl.empty() ? "midi device: mpu" : "midi device: fm ")
      << read("N1.TXT");
  EXPECT_EQ(card_line(read("N1.TXT")), expected_line(probed, ""));

  // SETVOL reaches the mixer the card has; without one MIXCTL says so and nothing changes.
  if (probed.mixer == Mixer::NONE) {
    EXPECT_NE(read("M1.TXT").find("Error 0900 - Auxiliary driver not loaded"), std::string::npos)
        << read("M1.TXT");
    EXPECT_EQ(dosbox::read_status(folder + "/S1.TXT"), 1);
    EXPECT_EQ(line_of(read("P1.TXT"), "sbpro "), probed.sbpro);
    EXPECT_EQ(line_of(read("P1.TXT"), "mixer "), probed.sb16);
  } else {
    EXPECT_EQ(dosbox::read_status(folder + "/S1.TXT"), 0) << read("M1.TXT");
    if (probed.mixer == Mixer::SB16) {
      EXPECT_EQ(line_of(read("P1.TXT"), "mixer "), expected_sb16_after_setvol());
    } else {
      EXPECT_EQ(line_of(read("P1.TXT"), "sbpro "), expected_sbpro_after_setvol());
      // The SB16's registers, which the SB Pro lacks, are left alone.
      EXPECT_EQ(line_of(read("P1.TXT"), "mixer "), probed.sb16);
    }
  }

  // During the fade the Music register falls, step by step, to silence, on the timer alone;
  // the SB Pro's in its 3-bit steps.
  std::vector<std::pair<int, int>> fade = sbprobe::watched(read("W1.TXT"));
  ASSERT_EQ(fade.size(), 24u) << read("W1.TXT");
  if (probed.mixer == Mixer::NONE) {
    EXPECT_EQ(sbprobe::distinct(fade, false), 1u) << read("W1.TXT");
    EXPECT_EQ(fade.front().first, 0xFF) << read("W1.TXT");
  } else {
    int start = probed.mixer == Mixer::SB16 ? sb16_kept(200) : sbpro_register(200, 100);
    EXPECT_LE(fade.front().first, start) << read("W1.TXT");
    EXPECT_TRUE(sbprobe::monotonic(fade, false, false)) << read("W1.TXT");
    EXPECT_GE(sbprobe::distinct(fade, false), 4u) << read("W1.TXT");
    EXPECT_EQ(fade.back().first, 0) << read("W1.TXT");
    if (probed.mixer == Mixer::SB16) {
      EXPECT_TRUE(sbprobe::monotonic(fade, true, false)) << read("W1.TXT");
      EXPECT_EQ(fade.back().second, 0) << read("W1.TXT");
    }
    for (const auto& pair : fade) {
      // The SB Pro keeps bits 7-5 and 3-1 alone.
      EXPECT_EQ(pair.first & (probed.mixer == Mixer::SB_PRO ? 0x11 : 0x07), 0) << read("W1.TXT");
    }
  }

  // FM music that writes the second bank: an OPL3 takes it, an OPL2 has none and the card line
  // counts what it did not send; without an OPL there is no FM music.
  if (probed.opl.empty()) {
    EXPECT_NE(read("U1.TXT").find("Error M"), std::string::npos) << read("U1.TXT");
  } else {
    EXPECT_EQ(read("U1.TXT"), "");
  }
  std::string after = card_line(read("N2.TXT"));
  EXPECT_EQ(after, expected_line(probed, "") +
                       (probed.opl == "OPL2" ? ", 3 second-bank OPL writes dropped" : ""))
      << read("N2.TXT");
  EXPECT_EQ(read("N3.TXT"), "NIMBA removed from vector 0x80\n");

  // BLASTER's type is a hint: one that disagrees with the DSP is named, the DSP decides.
  EXPECT_EQ(card_line(read("N4.TXT")), expected_line(probed, "9")) << read("N4.TXT");
  EXPECT_EQ(read("N5.TXT"), "NIMBA removed from vector 0x80\n");
}

INSTANTIATE_TEST_SUITE_P(Cards, CardsTest, ::testing::ValuesIn(CONFIGS),
                         [](const ::testing::TestParamInfo<CardConfig>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
