// NIMBA.COM and the memory of the machine, in DOSBox with and without upper memory, XMS and EMS:
// a probe (MEMPROBE) prints the largest free block before NIMBA, after it, after each MIDI load
// and after the unload; music kept in extended (or expanded) memory plays through the resident
// windows while a program calls the XMS (or EMS) driver over and over, and what reaches the
// MPU-401 is what
// `nimba render` says; MIDI files of 1 MiB and of 40 tracks and an SQX file of 100 KiB play to
// their ends, and the SQX file's OPL writes, kept in XMS or in conventional memory, reach the OPL
// (DOSBox's raw OPL capture) as render gives them; freedoom's songs converted to SQX play to their
// ends; a refused load names its reason in the status.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dosbox.h"
#include "dos/opl_capture.h"
#include "dos/xcapture.h"
#include "support/bytes.h"
#include "support/freedoom.h"
#include "support/process.h"
#include "support/required.h"
#include "support/temp_folder.h"

namespace {

using dosbox::copy_file;
using dosbox::folder_of;
using opl_capture::OplWrite;

const int SESSION_SECONDS = 240;

// The four machines: DOSBox's defaults (63 KiB of upper memory, XMS and EMS), without upper
// memory, with EMS alone, and with none of the three.
const char* const DEFAULTS = "[dos]\nxms=true\nems=true\numb=true\n";
const char* const NO_UMB = "[dos]\nxms=true\nems=true\numb=false\n";
const char* const EMS_ONLY = "[dos]\nxms=false\nems=true\numb=false\n";
const char* const NOTHING = "[dos]\nxms=false\nems=false\numb=false\n";

std::string big(uint32_t value, int count) {
  std::string bytes;
  for (int i = count - 1; i >= 0; i--) {
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// A MIDI file of about `size` bytes and `tracks` tracks: the first holds notes every 12 ticks
// with running status, the others a controller now and then; a text event leads each track.
std::string song(uint32_t size, int tracks) {
  std::vector<std::string> chunks(tracks, std::string("\0\xFF\x01\x04song", 8));
  uint32_t total = 14;
  for (int n = 0; total < size; n++) {
    std::string& notes = chunks[0];
    if (n == 0) {
      notes += std::string("\0\x90", 2);
    } else {
      notes += '\x0C';
    }
    notes += static_cast<char>(0x30 + n % 24);
    notes += static_cast<char>(n % 2 == 0 ? 0x64 : 0);
    total += 3;
    int other = 1 + n % (tracks > 1 ? tracks - 1 : 1);
    if (tracks > 1 && n % 8 == 0) {
      // 96 ticks: every eighth note of the first track.
      chunks[other] += std::string("\x60", 1) + static_cast<char>(0xB0 | (other % 16)) + '\x07' +
                       static_cast<char>(n % 128);
      total += 4;
    }
  }
  std::string file = "MThd" + big(6, 4) + big(tracks > 1 ? 1 : 0, 2) + big(tracks, 2) + big(96, 2);
  for (std::string& chunk : chunks) {
    chunk += std::string("\0\xFF\x2F\0", 4);
    file += "MTrk" + big(static_cast<uint32_t>(chunk.size()), 4) + chunk;
  }
  return file;
}

// An SQX file of about `size` bytes at 140 ticks a second: OPL3 mode, then OPL writes that walk
// through the frequency and key registers of the nine voices of both register sets, each write
// of a register a value other than the one it wrote before, voices keyed on and off by turns; a
// marker every 100 events, the end.
std::string sqx(uint32_t size) {
  std::string file = "SQXD" + std::string(8, '\0') + std::string("\x8C\0\0\0", 4);
  auto word = [&file](uint16_t value) {
    file += static_cast<char>(value & 0xFF);
    file += static_cast<char>(value >> 8);
  };
  // OPL3 mode first: without it the chip takes writes to the second register set as writes to
  // the first.
  for (uint16_t part : {0, 0xFFFF, 0x105, 0x01}) {
    word(part);
  }
  for (uint16_t n = 0; file.size() + 12 < size; n++) {
    word(n % 3 == 0 ? 1 : 0);
    if (n % 100 == 99) {
      word(static_cast<uint16_t>(n / 100 + 1));
      continue;
    }
    // A round of 36 writes: the frequency (A0h) and then the key (B0h) of each voice, in the
    // first register set and then in the second.
    uint16_t round = n / 36;
    uint16_t voice = (n / 2) % 9;
    uint16_t set = (n / 18) % 2 == 0 ? 0 : 0x100;
    word(0xFFFF);
    if (n % 2 == 0) {
      word(static_cast<uint16_t>(set | (0xA0 + voice)));
      word(static_cast<uint16_t>(n & 0xFF));
    } else {
      word(static_cast<uint16_t>(set | (0xB0 + voice)));
      word(static_cast<uint16_t>((round % 2 == 0 ? 0 : 0x20) | (round / 2) % 32));
    }
  }
  word(0);
  word(0);
  return file;
}

// A capture's bytes (DOSBox writes each as 05 BYTE 00 00) as hex text, "xx xx ...".
std::string captured(const std::string& path) {
  std::string records = test_support::read_file(path);
  std::string text;
  for (size_t i = 0; i + 3 < records.size(); i += 4) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02x ", static_cast<uint8_t>(records[i + 1]));
    text += hex;
  }
  return text;
}

// What every PLAY sends first: the master volume of the Music level (192 of 255).
const std::string MASTER_VOLUME = "f0 7f 7f 04 01 00 60 f7 ";

// What reached the MPU-401 after the last PLAY's master volume up to the unload's silence, or
// "no PLAY".
std::string played_after_play(const std::string& sent) {
  size_t play = sent.rfind(MASTER_VOLUME);
  if (play == std::string::npos) {
    return "no PLAY";
  }
  std::string played = sent.substr(play + MASTER_VOLUME.size());
  return played.substr(0, played.find("b0 7b 00 "));
}

// The output of `nimba render FILE` in the session folder: the MIDI bytes as hex text, the end
// time.
struct Render {
  std::string midi;
  long end_ms = -1;
};

Render render(const std::string& folder, const std::string& file) {
  process::Command command;
  command.program = folder_of("BIN_DIR", BIN_FOLDER) + std::string("/nimba");
  command.words = {"render", file};
  command.folder = folder;
  process::Result result = process::run(command);
  EXPECT_EQ(result.status, 0) << result.err;
  Render out;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find(" midi ");
    if (at != std::string::npos) {
      out.midi += line.substr(at + 6) + " ";
    } else if (line.find(" end") != std::string::npos) {
      out.end_ms = std::stol(line);
    }
  }
  return out;
}

// The number after `label` in `text`, or -1.
long number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + label.size()));
}

// The text block that follows `label` in a Markdown file, after a blank line as MEM prints it.
std::string text_after(const std::string& markdown, const std::string& label) {
  size_t at = markdown.find(label);
  if (at == std::string::npos) {
    return "";
  }
  size_t start = markdown.find("```text\n", at);
  size_t end = markdown.find("```", start + 8);
  if (start == std::string::npos || end == std::string::npos) {
    return "";
  }
  return "\n" + markdown.substr(start + 8, end - start - 8);
}

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() : temp("dos-memory"), folder(temp.path()) {}

  void SetUp() override {
    ASSERT_FALSE(folder.empty());
    std::string dos = folder_of("DOS_DIR", DOS_FOLDER);
    for (const char* program : {"NIMBA.COM", "MUSIC.COM"}) {
      ASSERT_TRUE(copy_file(dos + "/" + program, folder + "/" + program)) << program;
    }
    for (const char* program : {"MEMPROBE.COM", "CHAIN.COM"}) {
      ASSERT_TRUE(
          copy_file(folder_of("PROBE_DIR", PROBE_FOLDER) + "/" + program, folder + "/" + program))
          << program;
    }
    ASSERT_TRUE(test_support::write_file(capture(), ""));
  }

  void TearDown() override {
    if (HasFailure()) {
      temp.keep();
    }
  }

  std::string read(const std::string& name) { return dosbox::read_file(folder + "/" + name, true); }
  long free_bytes(const std::string& name) { return number_after(read(name), "free "); }
  bool write(const std::string& name, const std::string& bytes) {
    return test_support::write_file(folder + "/" + name, bytes);
  }
  std::string capture() const { return folder + "/midi.raw"; }

  // Runs `lines` in DOSBox with the machine `machine`, the MPU-401's output captured.
  void run(const std::vector<std::string>& lines, const std::string& machine) {
    ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS,
                          machine + "[midi]\nmpu401=intelligent\nmididevice=oss\nmidiconfig=" +
                              capture() + "\n"),
              "");
  }

  test_support::TempFolder temp;
  std::string folder;
};

// The session of the memory figures: the largest free block before NIMBA (F0), after it (F1),
// after a 50 KB MIDI file's load (F2), after a 190 KB one's (F3), which then plays for 20 BIOS
// ticks while the probe calls the driver that keeps it, XMS or EMS, over and over (or waits,
// without one), and after the unload (F4); MEM before and after NIMBA.
std::vector<std::string> figures(const std::string& driver) {
  return {
      "C:\\MEMPROBE free>F0.TXT",
      "MEM>MEM0.TXT",
      "C:\\NIMBA>N0.TXT",
      "C:\\MEMPROBE free>F1.TXT",
      "C:\\MUSIC /DEBUG /START:S50.MID>U0.TXT",
      "C:\\MEMPROBE free>F2.TXT",
      "C:\\MUSIC /DEBUG /STOP>U1.TXT",
      "C:\\MUSIC /DEBUG /START:S190.MID>U2.TXT",
      "C:\\MEMPROBE free>F3.TXT",
      "MEM>MEM1.TXT",
      "C:\\MEMPROBE " + driver + ":20>X0.TXT",
      "C:\\NIMBA status>S0.TXT",
      "C:\\NIMBA unload>N1.TXT",
      "C:\\MEMPROBE free>F4.TXT",
  };
}

struct MachineCase {
  const char* name;
  const char* machine;
  const char* resident;  // where the status says the resident part and the MIDI stream live
  const char* music;
  bool resident_costs;  // the resident part takes conventional memory
  bool music_costs;     // and so does the music
  const char* driver;   // the driver the probe calls while the music plays: "xms" or "ems"
};

void PrintTo(const MachineCase& c, std::ostream* out) {
  *out << c.name;
}

class MemoryFigures : public MemoryTest, public ::testing::WithParamInterface<MachineCase> {};

TEST_P(MemoryFigures, HoldAndThe190KFileIsHeardPlaying) {
  REQUIRE_DOSBOX();
  const MachineCase& c = GetParam();
  const std::string s50 = song(50000, 2);
  const std::string s190 = song(190000, 2);
  ASSERT_TRUE(write("S50.MID", s50));
  ASSERT_TRUE(write("S190.MID", s190));
  run(figures(c.driver), c.machine);
  for (const char* name : {"U0.TXT", "U1.TXT", "U2.TXT"}) {
    EXPECT_EQ(read(name), "") << name;
  }
  const std::string status = read("S0.TXT");
  EXPECT_EQ(read("N0.TXT").find("NIMBA installed on vector 0x80 in upper memory\n") == 0,
            !c.resident_costs)
      << read("N0.TXT");
  EXPECT_NE(status.find(std::string("resident part: ") + c.resident), std::string::npos) << status;
  EXPECT_NE(status.find(std::string("midi data: ") + c.music), std::string::npos) << status;
  EXPECT_NE(status.find("midi music: S190.MID, " + std::to_string(s190.size()) + " bytes, playing"),
            std::string::npos)
      << status;
  long resident = number_after(status, std::string("resident part: ") + c.resident + ", ");
  long f[5];
  for (int i = 0; i < 5; i++) {
    f[i] = free_bytes("F" + std::to_string(i) + ".TXT");
    ASSERT_GT(f[i], 0) << "F" << i;
  }
  // The figures: NIMBA costs nothing, or its resident size (and its block's header); music
  // costs nothing, or at most the file's size and 1 KiB, with no hole below it. Unload gives
  // back every byte.
  const long KIB = 1024;
  if (c.resident_costs) {
    EXPECT_LE(f[0] - f[1], resident + 16);
  } else {
    EXPECT_LE(f[0] - f[1], KIB);
  }
  long s50_cost = c.music_costs ? static_cast<long>(s50.size()) + KIB : KIB;
  long s190_cost = c.music_costs ? static_cast<long>(s190.size()) + KIB : KIB;
  EXPECT_LE(f[1] - f[2], s50_cost);
  EXPECT_LE(f[1] - f[3], s190_cost);
  EXPECT_EQ(f[4], f[0]);
  // MEM sees the same; with DOSBox's defaults it prints what docs/dos.md shows.
  const std::string conventional = "632 Kb free conventional memory";
  EXPECT_NE(read("MEM0.TXT").find(conventional), std::string::npos) << read("MEM0.TXT");
  EXPECT_EQ(read("MEM1.TXT").find(conventional) != std::string::npos, !c.resident_costs)
      << read("MEM1.TXT");
  if (!c.resident_costs) {
    const std::string guide = test_support::read_file(DOS_GUIDE);
    EXPECT_EQ(text_after(guide, "`MEM` in DOSBox with its defaults, before NIMBA:"),
              read("MEM0.TXT"));
    EXPECT_EQ(text_after(guide, "and with NIMBA and the 190 KB MIDI file loaded:"),
              read("MEM1.TXT"));
  }

  // The 190 KB file played from the timer for 20 ticks (1.1 s), the probe in the XMS driver
  // most of that time: what reached the MPU-401 after its PLAY (which sends the master volume
  // of the Music level first) up to the unload's silence is the start of what render says.
  std::string played = played_after_play(captured(capture()));
  ASSERT_NE(played, "no PLAY");
  Render rendered = render(folder, "S190.MID");
  EXPECT_GT(played.size(), 150u) << "about 1 s of notes";
  EXPECT_EQ(played, rendered.midi.substr(0, played.size()));
  EXPECT_GT(number_after(status, "playing, "), 700) << status;
  const std::string driver = c.driver;
  EXPECT_NE(read("X0.TXT").find(c.music_costs ? "no " + driver : driver + " calls many"),
            std::string::npos)
      << read("X0.TXT");
  if (driver == "ems") {
    EXPECT_NE(read("X0.TXT").find("ems page kept"), std::string::npos) << read("X0.TXT");
  }
}

const MachineCase MACHINES[] = {
    {"defaults", DEFAULTS, "upper memory", "XMS", false, false, "xms"},
    {"no_upper_memory", NO_UMB, "conventional memory", "XMS", true, false, "xms"},
    {"ems_only", EMS_ONLY, "conventional memory", "EMS", true, false, "ems"},
    {"nothing", NOTHING, "conventional memory", "conventional memory", true, true, "xms"},
};

INSTANTIATE_TEST_SUITE_P(Machines, MemoryFigures, ::testing::ValuesIn(MACHINES),
                         [](const ::testing::TestParamInfo<MachineCase>& info) {
                           return std::string(info.param.name);
                         });

// With no upper memory, XMS or EMS, a file whose stream would be larger than the file by more
// than 1 KiB is kept as it is, at the top of conventional memory, and merged as it plays: it
// costs at most its size and 1 KiB, with no hole below it, and what reaches the MPU-401 is the
// start of what render says.
TEST_F(MemoryTest, AFileWhoseStreamWouldBeLargerCostsItsSizeWithNothingElse) {
  REQUIRE_DOSBOX();
  const std::string file = test_support::turns_midi(100, 20);
  ASSERT_TRUE(write("TURNS.MID", file));
  run({"C:\\MEMPROBE free>F0.TXT", "C:\\NIMBA>N0.TXT", "C:\\MEMPROBE free>F1.TXT",
       "C:\\MUSIC /DEBUG /START:TURNS.MID>U0.TXT", "C:\\MEMPROBE free>F2.TXT",
       "C:\\MEMPROBE xms:20>X0.TXT", "C:\\NIMBA status>S0.TXT", "C:\\NIMBA unload>N1.TXT",
       "C:\\MEMPROBE free>F3.TXT"},
      NOTHING);
  EXPECT_EQ(read("U0.TXT"), "");
  const std::string status = read("S0.TXT");
  EXPECT_NE(
      status.find("midi data: conventional memory, " + std::to_string(file.size()) + " bytes\n"),
      std::string::npos)
      << status;
  EXPECT_NE(
      status.find("midi music: TURNS.MID, " + std::to_string(file.size()) + " bytes, playing"),
      std::string::npos)
      << status;
  long f[4];
  for (int i = 0; i < 4; i++) {
    f[i] = free_bytes("F" + std::to_string(i) + ".TXT");
    ASSERT_GT(f[i], 0) << "F" << i;
  }
  EXPECT_LE(f[1] - f[2], static_cast<long>(file.size()) + 1024);
  EXPECT_EQ(f[3], f[0]);
  std::string played = played_after_play(captured(capture()));
  ASSERT_NE(played, "no PLAY");
  Render rendered = render(folder, "TURNS.MID");
  EXPECT_GT(played.size(), 300u) << "about 1 s of notes";
  EXPECT_EQ(played, rendered.midi.substr(0, played.size()));
}

// With EMS alone, music kept in EMS plays while a program maps a page of its own into the page
// frame over and over: a note every MIDI tick (5 ms), so that the timer refills its window many
// times while the probe runs. What reaches the MPU-401 is what render says, the probe's page is
// always there, and after the unload the EMS driver is found and answers as before. Loaded again,
// NIMBA stays while another program (CHAIN.COM) hooked int 67h after it.
TEST_F(MemoryTest, MusicInEmsPlaysWhileAProgramMapsItsOwnPage) {
  REQUIRE_DOSBOX();
  std::string track;
  for (int n = 0; n < 6000; n++) {
    track += std::string(1, n == 0 ? 0 : 1) + (n == 0 ? "\x90" : "") +
             static_cast<char>(0x30 + n % 24) + static_cast<char>(n % 2 == 0 ? 0x64 : 0);
  }
  track += std::string("\0\xFF\x2F\0", 4);
  ASSERT_TRUE(write("DENSE.MID", "MThd" + big(6, 4) + big(0, 2) + big(1, 2) + big(96, 2) + "MTrk" +
                                     big(static_cast<uint32_t>(track.size()), 4) + track));
  run({"C:\\NIMBA>N0.TXT", "C:\\MUSIC /DEBUG /START:DENSE.MID>U0.TXT", "C:\\MEMPROBE ems:60>X0.TXT",
       "C:\\NIMBA status>S0.TXT", "C:\\NIMBA unload>N1.TXT", "C:\\MEMPROBE ems:2>X1.TXT",
       "C:\\NIMBA>N2.TXT", "C:\\CHAIN 67>C0.TXT", "C:\\NIMBA unload>N3.TXT"},
      EMS_ONLY);
  EXPECT_EQ(read("U0.TXT"), "");
  EXPECT_NE(read("S0.TXT").find("midi data: EMS"), std::string::npos) << read("S0.TXT");
  EXPECT_NE(read("S0.TXT").find("DENSE.MID, "), std::string::npos) << read("S0.TXT");
  EXPECT_NE(read("X0.TXT").find("ems calls many\nems page kept\n"), std::string::npos)
      << read("X0.TXT");
  EXPECT_NE(read("N1.TXT").find("NIMBA removed"), std::string::npos) << read("N1.TXT");
  EXPECT_NE(read("X1.TXT").find("ems page kept"), std::string::npos) << read("X1.TXT");
  EXPECT_EQ(read("N3.TXT"), "NIMBA: the EMS driver's vector 0x67 was hooked over; not removed\n");
  std::string played = played_after_play(captured(capture()));
  ASSERT_NE(played, "no PLAY");
  Render rendered = render(folder, "DENSE.MID");
  EXPECT_GT(played.size(), 3000u) << "more than 256 bytes of the stream";
  EXPECT_TRUE(played == rendered.midi.substr(0, played.size()))
      << "the capture differs from render";
}

// Large files play to their ends in extended memory (NIMBA itself kept low by --low): a MIDI file
// of 1 MiB and one of 40 tracks, what reaches the MPU-401 is all that render says; an SQX file of
// 100 KiB ends where render ends it. A damaged file is refused with M1003, and the status says
// where it is damaged.
TEST_F(MemoryTest, LargeFilesPlayToTheirEnds) {
  REQUIRE_DOSBOX();
  const std::string huge = song(1 << 20, 2);
  const std::string many = song(20000, 40);
  std::string damaged = song(3000, 1);
  damaged[2000] = '\xF4';  // a status byte that has no place in a file
  ASSERT_TRUE(write("HUGE.MID", huge));
  ASSERT_TRUE(write("MANY.MID", many));
  ASSERT_TRUE(write("TUNE.SQX", sqx(100 * 1024)));
  ASSERT_TRUE(write("BAD.MID", damaged));
  run({"C:\\NIMBA --low>N0.TXT", "C:\\MUSIC /DEBUG /START:HUGE.MID>U0.TXT",
       "C:\\MEMPROBE xms:5>X0.TXT", "C:\\NIMBA advance 100000000>A0.TXT", "C:\\NIMBA status>S0.TXT",
       "C:\\MUSIC /DEBUG /START:MANY.MID>U1.TXT", "C:\\NIMBA advance 100000000>A1.TXT",
       "C:\\NIMBA status>S1.TXT", "C:\\MUSIC /DEBUG /START:TUNE.SQX>U2.TXT",
       "C:\\NIMBA advance 100000000>A2.TXT", "C:\\NIMBA status>S2.TXT",
       "C:\\MUSIC /DEBUG /START:BAD.MID>U3.TXT", "C:\\NIMBA status>S3.TXT"},
      DEFAULTS);
  for (const char* name : {"U0.TXT", "U1.TXT", "U2.TXT"}) {
    EXPECT_EQ(read(name), "") << name;
  }
  EXPECT_NE(
      read("S0.TXT").find("midi music: HUGE.MID, " + std::to_string(huge.size()) + " bytes, ended"),
      std::string::npos)
      << read("S0.TXT");
  EXPECT_NE(read("S1.TXT").find("midi file: format 1, tracks 40"), std::string::npos)
      << read("S1.TXT");
  Render tune = render(folder, "TUNE.SQX");
  EXPECT_NE(read("S2.TXT").find("fm data: XMS"), std::string::npos) << read("S2.TXT");
  EXPECT_NE(read("S2.TXT").find("ended, " + std::to_string(tune.end_ms) + " ms"), std::string::npos)
      << read("S2.TXT");
  EXPECT_NE(read("U3.TXT").find("M1003"), std::string::npos) << read("U3.TXT");
  EXPECT_NE(read("S3.TXT").find("last refusal: midi load, file damaged at byte 2000"),
            std::string::npos)
      << read("S3.TXT");

  // Both MIDI files whole, one after the other, each after its PLAY's master volume.
  std::string sent = captured(capture());
  std::string expected = MASTER_VOLUME + render(folder, "HUGE.MID").midi + MASTER_VOLUME +
                         render(folder, "MANY.MID").midi;
  EXPECT_EQ(sent.size(), expected.size());
  EXPECT_TRUE(sent == expected) << "the capture differs from render";
}

// Where NIMBA.COM keeps the 100 KiB SQX file: in XMS with DOSBox's defaults; without XMS
// DOSBox 0.74 has no upper memory either, and the file lies in conventional memory.
struct FmPlace {
  const char* name;
  const char* machine;
  const char* place;
};

void PrintTo(const FmPlace& c, std::ostream* out) {
  *out << c.name;
}

class LargeSqxOnTheOpl : public MemoryTest, public ::testing::WithParamInterface<FmPlace> {};

// The OPL writes of an SQX file of 100 KiB reach DOSBox's OPL whole, as `nimba render` gives them
// for the file. `NIMBA advance` plays the music out within one driver call, so the capture's
// times collapse to nearly nothing; what is compared is the sequence of registers and values, in
// order, every write of the file from the first key-on to the end, as the raw capture records
// them (only writes that change a register). The capture's dump of the registers at its start
// holds what the music wrote before its first key-on, and nothing that an earlier program left.
TEST_P(LargeSqxOnTheOpl, ReachesTheOplWholeAsRenderSays) {
  REQUIRE_DOSBOX();
  REQUIRE_XCAPTURE();
  const FmPlace& c = GetParam();
  const std::string tune = sqx(100 * 1024);
  ASSERT_TRUE(write("TUNE.SQX", tune));
  std::vector<std::string> lines = {"C:\\NIMBA>N0.TXT"};
  auto add = [&lines](const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };
  add(xcapture::pause_point(0));
  add({"C:\\MUSIC /DEBUG /START:TUNE.SQX>U0.TXT", "C:\\NIMBA advance 100000000>A0.TXT",
       "C:\\NIMBA status>S0.TXT"});
  add(xcapture::pause_point(1));
  ASSERT_EQ(xcapture::run(folder, lines, {{xcapture::OPL_CAPTURE_KEY}, {xcapture::OPL_CAPTURE_KEY}},
                          SESSION_SECONDS, std::string("[mixer]\nnosound=true\n") + c.machine),
            "");
  EXPECT_EQ(read("U0.TXT"), "");
  const std::string status = read("S0.TXT");
  Render rendered = render(folder, "TUNE.SQX");
  EXPECT_NE(status.find(std::string("fm data: ") + c.place), std::string::npos) << status;
  EXPECT_NE(status.find("fm music: TUNE.SQX, " + std::to_string(tune.size()) + " bytes, ended, " +
                        std::to_string(rendered.end_ms) + " ms"),
            std::string::npos)
      << status;
  std::vector<std::string> dro = xcapture::captures(folder, ".dro");
  ASSERT_EQ(dro.size(), 1u);

  std::vector<OplWrite> dump;
  std::vector<OplWrite> played =
      opl_capture::from_first_key_on(opl_capture::dro_writes(dro[0]), &dump);
  std::vector<OplWrite> all = opl_capture::rendered_writes(folder, "TUNE.SQX", {});
  std::vector<OplWrite> expected = opl_capture::as_captured_after_load(all);
  // Nearly every write of the file changes its register: the capture holds about all of them.
  ASSERT_GT(expected.size(), all.size() * 9 / 10);
  size_t same = 0;
  while (same < played.size() && same < expected.size() && played[same].reg == expected[same].reg &&
         played[same].value == expected[same].value) {
    same++;
  }
  // Where they part, five writes either side.
  auto around = [same](const std::vector<OplWrite>& writes) {
    size_t from = std::min(same < 5 ? 0 : same - 5, writes.size());
    return opl_capture::shown(std::vector<OplWrite>(
        writes.begin() + from, writes.begin() + std::min(same + 5, writes.size())));
  };
  EXPECT_TRUE(same == played.size() && same == expected.size())
      << "the capture's " << played.size() << " writes and render's " << expected.size()
      << " agree up to write " << same << "; captured:\n"
      << around(played) << "rendered:\n"
      << around(expected);
  // The dump: what the music wrote before its first key-on (OPL3 mode, the first round's
  // frequencies) and nothing else, in either register set: NIMBA.COM's load cleared both.
  std::vector<int> registers(0x200, 0);
  std::vector<OplWrite> before;
  opl_capture::as_captured(all, &before);
  for (const OplWrite& write : before) {
    registers[write.reg] = write.value;
  }
  std::vector<OplWrite> held;
  for (int reg = 0; reg < 0x200; reg++) {
    if (registers[reg] != 0) {
      held.push_back({0, reg, registers[reg]});
    }
  }
  auto by_register = [](const OplWrite& a, const OplWrite& b) { return a.reg < b.reg; };
  std::sort(dump.begin(), dump.end(), by_register);
  EXPECT_EQ(opl_capture::shown(dump), opl_capture::shown(held));
}

const FmPlace FM_PLACES[] = {
    {"xms", DEFAULTS, "XMS"},
    {"no_xms", "[dos]\nxms=false\nems=false\numb=true\n", "conventional memory"},
};

INSTANTIATE_TEST_SUITE_P(Places, LargeSqxOnTheOpl, ::testing::ValuesIn(FM_PLACES),
                         [](const ::testing::TestParamInfo<FmPlace>& info) {
                           return std::string(info.param.name);
                         });

// Freedoom's songs converted to SQX by `nimba make-sqx` with freedoom's bank play to their ends
// on NIMBA.COM's FM player: the status says each ended where render ends it, with render's last
// marker (none in these songs), half way through playing.
TEST_F(MemoryTest, FreedoomSongsConvertedPlayToTheirEnds) {
  REQUIRE_DOSBOX();
  std::string problem;
  std::string wad = test_support::freedoom_wad("freedoom2.wad", &problem);
  REQUIRE_TOOLS(problem, "it needs Debian's freedoom package (apt-get download freedoom)");
  ASSERT_TRUE(write("genmidi.op2", test_support::wad_lump(wad, "GENMIDI")));
  const char* const songs[] = {"RUNNIN", "DM2TTL"};
  std::vector<std::string> lines = {"C:\\NIMBA>N0.TXT"};
  for (const char* name : songs) {
    std::string stem(name);
    ASSERT_TRUE(write(stem + ".MID", test_support::wad_lump(wad, "D_" + stem)));
    process::Command command;
    command.program = folder_of("BIN_DIR", BIN_FOLDER) + std::string("/nimba");
    command.words = {"make-sqx", "--from", stem + ".MID", stem + ".SQX", "--bank", "genmidi.op2"};
    command.folder = folder;
    process::Result made = process::run(command);
    ASSERT_EQ(made.status, 0) << process::describe(made);
    lines.push_back("C:\\MUSIC /DEBUG /START:" + stem + ".SQX>U" + stem + ".TXT");
    lines.push_back("C:\\NIMBA advance 10000>H" + stem + ".TXT");
    lines.push_back("C:\\NIMBA status>P" + stem + ".TXT");
    lines.push_back("C:\\NIMBA advance 100000000>A" + stem + ".TXT");
    lines.push_back("C:\\NIMBA status>S" + stem + ".TXT");
  }
  run(lines, DEFAULTS);
  for (const char* name : songs) {
    std::string stem(name);
    long size = static_cast<long>(test_support::read_file(folder + "/" + stem + ".SQX").size());
    ASSERT_GT(size, 4096) << stem << ": larger than the FM buffer";
    Render song = render(folder, stem + ".SQX");
    ASSERT_GT(song.end_ms, 10000) << stem;
    EXPECT_EQ(read("U" + stem + ".TXT"), "") << stem;
    std::string head = "fm music: " + stem + ".SQX, " + std::to_string(size) + " bytes, ";
    EXPECT_NE(read("P" + stem + ".TXT").find(head + "playing, "), std::string::npos)
        << read("P" + stem + ".TXT");
    std::string status = read("S" + stem + ".TXT");
    EXPECT_NE(status.find(head + "ended, " + std::to_string(song.end_ms) + " ms, "),
              std::string::npos)
        << "render ends at " << song.end_ms << "\n"
        << status;
    EXPECT_NE(status.find(", marker none\n"), std::string::npos) << status;
  }
}

}  // namespace
