// NIMBA.COM in DOSBox: what only the resident program does (the shared corpus covers the driver's
// answers): it stays resident on a free vector or the one it is given, refuses a second load,
// refuses to leave while its vector is hooked over, and gives its memory back when it leaves; it
// keeps a MIDI file in memory of its own, which outlives the program that loaded it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "dos/dosbox.h"
#include "support/process.h"
#include "support/temp_folder.h"

namespace {

using dosbox::copy_file;
using dosbox::folder_of;

// One program run of the session: its command line, and what it must print and end with.
struct SessionRun {
  const char* name;
  std::string command;
  std::string expected;
  int status;
};

// The batch lines of `runs`: run I's output goes to OI.TXT, its status to SI.TXT.
void add_runs(const std::vector<SessionRun>& runs, std::vector<std::string>* lines) {
  for (size_t i = 0; i < runs.size(); i++) {
    lines->push_back("C:\\" + runs[i].command + ">O" + std::to_string(i) + ".TXT");
    for (const std::string& line : dosbox::save_status("S" + std::to_string(i) + ".TXT")) {
      lines->push_back(line);
    }
  }
}

const char* const banner = "Quorvan MixCtl   Version 1.02\n\n";
// What a load finds in DOSBox, which emulates a Sound Blaster 16 by default.
const char* const card_found =
    "card: Sound Blaster 16 (DSP 4.05) at 0x220, MPU-401 at 0x330, OPL3 at 0x388\n";

TEST(NimbaCom, StaysResidentAndLeavesCleanly) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-nimba");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  std::string dos = folder_of("DOS_DIR", DOS_FOLDER);
  for (const char* program : {"NIMBA.COM", "MIXCTL.COM"}) {
    ASSERT_TRUE(copy_file(dos + "/" + program, folder + "/" + program)) << program;
  }
  ASSERT_TRUE(
      copy_file(folder_of("PROBE_DIR", PROBE_FOLDER) + "/PROBE.COM", folder + "/PROBE.COM"));

  std::string master = std::string(banner) + "Master - L:192 R:192 \n\b\n";
  std::string missing = std::string(banner) + "Error 0100 - NIMBA not loaded into memory\n";
  const std::vector<SessionRun> runs = {
      {"unload_before_load", "NIMBA unload", "NIMBA: not installed\n", 1},
      {"load", "NIMBA", std::string("NIMBA installed on vector 0x80\n") + card_found, 0},
      {"found", "MIXCTL GET MASTER VOLUME", master, 0},
      {"second_load", "NIMBA load --without aux", "NIMBA: already installed on vector 0x80\n", 1},
      {"still_the_first", "MIXCTL GET MASTER VOLUME", master, 0},
      // Another program takes the vector over: the driver must stay.
      {"move_away", "PROBE copy:80:C0 clear:80", "", 0},
      {"hooked_over", "NIMBA unload",
       "NIMBA: vector 0x80 was hooked over by another program; not removed\n", 1},
      {"move_back", "PROBE copy:C0:80 clear:C0", "", 0},
      {"unload", "NIMBA unload", "NIMBA removed from vector 0x80\n", 0},
      {"gone", "MIXCTL GET", missing, 1},
      {"unload_twice", "NIMBA unload", "NIMBA: not installed\n", 1},
      {"given_vector", "NIMBA --vector 0x9A --without fm",
       std::string("NIMBA installed on vector 0x9A\n") + card_found, 0},
      {"found_there", "MIXCTL SETVOL MIC 7", std::string(banner) + "MIC volume set to: 7\n", 0},
      {"unload_given", "NIMBA unload", "NIMBA removed from vector 0x9A\n", 0},
      {"vector_too_low", "NIMBA --vector 0x21", "", 2},
      {"unknown_command", "NIMBA vanish", "", 2},
      {"unknown_side", "NIMBA --without cd", "", 2},
      {"left_nothing", "MIXCTL GET", missing, 1},
  };

  std::vector<std::string> lines = {"mem>MEM1.TXT"};
  add_runs(runs, &lines);
  lines.push_back("mem>MEM2.TXT");
  ASSERT_EQ(dosbox::run(folder, lines, 60), "");

  for (size_t i = 0; i < runs.size(); i++) {
    std::string out = dosbox::read_file(folder + "/O" + std::to_string(i) + ".TXT", true);
    // Refusals of bad words show the usage; only their first line is checked here.
    if (runs[i].status == 2) {
      EXPECT_EQ(out.rfind("NIMBA: ", 0), 0u) << runs[i].name << ": " << out;
      EXPECT_NE(out.find("Usage: NIMBA"), std::string::npos) << runs[i].name;
    } else {
      EXPECT_EQ(out, runs[i].expected) << runs[i].name;
    }
    EXPECT_EQ(dosbox::read_status(folder + "/S" + std::to_string(i) + ".TXT"), runs[i].status)
        << runs[i].name;
  }
  // Every byte the loads took came back.
  std::string before = dosbox::read_file(folder + "/MEM1.TXT", true);
  EXPECT_NE(before.find("free conventional memory"), std::string::npos) << before;
  EXPECT_EQ(dosbox::read_file(folder + "/MEM2.TXT", true), before);
  if (HasFailure()) {
    temp.keep();
  }
}

// The lines of `text` wider than 80 columns, with their widths; empty when all fit.
std::string wide_lines(const std::string& text) {
  std::string wide;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    if (end - start > 80) {
      wide += std::to_string(end - start) + ": " + text.substr(start, end - start) + "\n";
    }
    start = end + 1;
  }
  return wide;
}

// The help words of `nimba` work here too, before and after a load, and the help and the status
// fit an 80-column screen.
TEST(NimbaCom, TakesTheHelpWordsAndFitsTheScreen) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-nimba-help");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  std::string dos = folder_of("DOS_DIR", DOS_FOLDER);
  for (const char* program : {"NIMBA.COM", "MIXCTL.COM"}) {
    ASSERT_TRUE(copy_file(dos + "/" + program, folder + "/" + program)) << program;
  }
  const std::vector<std::string> commands = {"NIMBA help",
                                             "NIMBA --help",
                                             "NIMBA -h",
                                             "NIMBA /?",
                                             "NIMBA HELP FUNCTIONS",
                                             "NIMBA",
                                             "NIMBA --HELP",
                                             "MIXCTL /q FADE MUSIC ENDVOL 0 DURATION 9000 START",
                                             "NIMBA fail AUX_SET_VOLUME 19",
                                             "NIMBA status",
                                             "NIMBA unload"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < commands.size(); i++) {
    lines.push_back("C:\\" + commands[i] + ">O" + std::to_string(i) + ".TXT");
    for (const std::string& line : dosbox::save_status("S" + std::to_string(i) + ".TXT")) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(dosbox::run(folder, lines, 60), "");

  std::vector<std::string> out;
  for (size_t i = 0; i < commands.size(); i++) {
    out.push_back(dosbox::read_file(folder + "/O" + std::to_string(i) + ".TXT", true));
    EXPECT_EQ(dosbox::read_status(folder + "/S" + std::to_string(i) + ".TXT"), 0) << commands[i];
    EXPECT_EQ(wide_lines(out[i]), "") << commands[i];
  }
  for (size_t help : {0, 1, 2, 3, 6}) {
    EXPECT_EQ(out[help].rfind("Usage: NIMBA", 0), 0u) << commands[help] << ": " << out[help];
    EXPECT_EQ(out[help], out[0]) << commands[help];
  }
  EXPECT_NE(out[4].find("AUX_SET_VOLUME        0x0401"), std::string::npos) << out[4];
  EXPECT_NE(out[9].find("\nsource Music: volume 192,192 pan 128 action fade running\n"
                        "action Music: to 0,0, 9000 ms, repeat 1, yoyo on, run 1 at "),
            std::string::npos)
      << out[9];
  EXPECT_NE(out[9].find("\nfailure: AUX_SET_VOLUME (0x0401) detail 19, 1 more call\n"),
            std::string::npos)
      << out[9];
  if (HasFailure()) {
    temp.keep();
  }
}

std::string big_endian(uint32_t value, int count) {
  std::string bytes;
  for (int i = count - 1; i >= 0; i--) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return bytes;
}

// A MIDI file of format 0 with one track of these bytes.
std::string midi_file(const std::string& track) {
  return "MThd" + big_endian(6, 4) + big_endian(0, 2) + big_endian(1, 2) + big_endian(96, 2) +
         "MTrk" + big_endian(static_cast<uint32_t>(track.size()), 4) + track;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// The line of `status` that begins with `key`.
std::string line_of(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key);
  if (at == std::string::npos) {
    return "";
  }
  size_t end = status.find('\n', at + 1);
  return status.substr(at + 1, end - at - 1);
}

// The kilobytes of free conventional memory that DOSBox's MEM reports, or -1.
int free_kilobytes(const std::string& mem) {
  size_t at = mem.find(" Kb free conventional memory");
  if (at == std::string::npos) {
    return -1;
  }
  size_t start = mem.find_last_not_of("0123456789", at - 1);
  return atoi(mem.substr(start + 1, at - start - 1).c_str());
}

TEST(NimbaCom, KeepsTheMidiFileInMemoryOfItsOwn) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-midi");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  std::string dos = folder_of("DOS_DIR", DOS_FOLDER);
  for (const char* program : {"NIMBA.COM", "MUSIC.COM"}) {
    ASSERT_TRUE(copy_file(dos + "/" + program, folder + "/" + program)) << program;
  }
  // 2400 notes of 8 ticks at 96 ticks a quarter note and 120 a minute: 19213 bytes, 100 s.
  std::string track;
  for (int note = 0; note < 2400; note++) {
    track += std::string("\x04\x90\x3C\x64\x04\x80\x3C\x40", 8);
  }
  track += std::string("\x00\xFF\x2F\x00", 4);
  std::string song = midi_file(track);
  ASSERT_TRUE(write_file(folder + "/SONG.MID", song));
  // More than DOS has free: its chunk holds 700000 bytes.
  ASSERT_TRUE(write_file(folder + "/HUGE.MID", midi_file(std::string(700000, '\0'))));
  std::string forty;
  for (int i = 1; i <= 40; i++) {
    forty += " " + std::to_string(i);
  }

  std::vector<std::string> lines = {
      "mem>MEM1.TXT",
      "C:\\NIMBA>NUL",
      "mem>MEMA.TXT",
      "C:\\MUSIC /DEBUG /START:SONG>O1.TXT",
      "mem>MEMB.TXT",
      // Another program where MUSIC was: the file must still be there, whole.
      "C:\\NIMBA advance 50000",
      "C:\\NIMBA status>O2.TXT",
      // Each load gives back the block of the one before: forty loads of 19 KiB fit.
      "for %%i in (" + forty + ") do C:\\MUSIC /DEBUG /STOP /START:SONG>>O3.TXT",
      "C:\\NIMBA advance 200000",
      "C:\\NIMBA status>O4.TXT",
      "C:\\MUSIC /DEBUG /START:HUGE>O5.TXT",
      "C:\\NIMBA status>O6.TXT",
      "C:\\MUSIC /DEBUG /START:SONG>O7.TXT",
      "C:\\NIMBA unload>NUL",
      "mem>MEM2.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, 120), "");

  std::string size = std::to_string(song.size());
  EXPECT_EQ(dosbox::read_file(folder + "/O1.TXT", true), "");
  // The music's block belongs to the driver: it is still taken after MUSIC has ended. It holds
  // the file's stream, 14 KiB: the note-on and note-off messages take turns, so the stream
  // keeps both status bytes and repeats neither.
  int loaded = free_kilobytes(dosbox::read_file(folder + "/MEMA.TXT", true));
  int playing_kb = free_kilobytes(dosbox::read_file(folder + "/MEMB.TXT", true));
  EXPECT_GT(loaded, 0);
  EXPECT_LE(playing_kb, loaded - 14) << "free before " << loaded << " KiB, after " << playing_kb;
  std::string playing = line_of(dosbox::read_file(folder + "/O2.TXT", true), "midi music:");
  EXPECT_EQ(playing.rfind("midi music: SONG.MID, " + size + " bytes, playing, ", 0), 0u) << playing;
  EXPECT_EQ(playing.substr(playing.size() - 10), " of 100000") << playing;
  std::string loads = dosbox::read_file(folder + "/O3.TXT", true);
  EXPECT_EQ(loads.find("Error"), std::string::npos) << loads;
  // The last load played to its end, exactly.
  EXPECT_EQ(line_of(dosbox::read_file(folder + "/O4.TXT", true), "midi music:"),
            "midi music: SONG.MID, " + size + " bytes, ended, 100000 ms of 100000");
  EXPECT_EQ(dosbox::read_file(folder + "/O5.TXT", true),
            "Error M1003: Music file couldn't be loaded.\n");
  EXPECT_EQ(line_of(dosbox::read_file(folder + "/O6.TXT", true), "midi music:"),
            "midi music: none");
  EXPECT_EQ(dosbox::read_file(folder + "/O7.TXT", true), "") << "memory is free again";
  // The unload gave the file's block back too.
  std::string before = dosbox::read_file(folder + "/MEM1.TXT", true);
  EXPECT_NE(before.find("free conventional memory"), std::string::npos) << before;
  EXPECT_EQ(dosbox::read_file(folder + "/MEM2.TXT", true), before);
  if (HasFailure()) {
    temp.keep();
  }
}

}  // namespace

namespace {

// Copies the DOS programs into `folder`; false when one is not built.
bool copy_programs(const std::string& folder, const std::vector<const char*>& programs) {
  std::string dos = folder_of("DOS_DIR", DOS_FOLDER);
  for (const char* program : programs) {
    if (!copy_file(dos + "/" + program, folder + "/" + program)) {
      ADD_FAILURE() << dos << "/" << program << " is not built";
      return false;
    }
  }
  return true;
}

// A resident copy keeps no handle of the run that loaded it: output redirected into a file then
// is complete, and a later program's output appended to that file follows it whole.
TEST(NimbaCom, KeepsNoInheritedHandleWhenResident) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-nimba-handles");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(copy_programs(folder, {"NIMBA.COM", "MIXCTL.COM"}));
  ASSERT_EQ(dosbox::run(folder,
                        {"C:\\NIMBA >OUT.TXT", "C:\\MIXCTL SETVOL MUSIC 1 >>OUT.TXT",
                         "C:\\NIMBA unload >>OUT.TXT"},
                        60),
            "");
  EXPECT_EQ(dosbox::read_file(folder + "/OUT.TXT", true),
            std::string("NIMBA installed on vector 0x80\n") + card_found + banner +
                "MUSIC volume set to: 1,1\nNIMBA removed from vector 0x80\n");
  if (HasFailure()) {
    temp.keep();
  }
}

// NIMBA --bank takes the FM synthesizer's instruments from a bank file and keeps them in a
// block of its own until the unload; a damaged bank is refused with the message `nimba load
// --bank` gives on Linux, and nothing is installed (exit status 1).
TEST(NimbaCom, LoadsABankAndRefusesADamagedOne) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-nimba-bank");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(copy_programs(folder, {"NIMBA.COM"}));
  // 175 instruments of 36 bytes, all zeros (a silent but valid bank), and 175 empty names.
  std::string bank = "#OPL_II#" + std::string(175 * 36 + 175 * 32, '\0');
  std::string damaged = bank;
  damaged[8 + 3 * 36 + 4 + 3] = 9;  // instrument 3's modulator: waveform 9
  ASSERT_TRUE(write_file(folder + "/GOOD.OP2", bank));
  ASSERT_TRUE(write_file(folder + "/BAD.OP2", damaged));
  std::vector<std::string> lines = {"C:\\NIMBA --no-card --bank BAD.OP2>B0.TXT"};
  for (const std::string& line : dosbox::save_status("S0.TXT")) {
    lines.push_back(line);
  }
  lines.insert(lines.end(),
               {"C:\\NIMBA status>B1.TXT", "C:\\NIMBA --no-card --midi fm --bank GOOD.OP2>B2.TXT"});
  for (const std::string& line : dosbox::save_status("S2.TXT")) {
    lines.push_back(line);
  }
  lines.insert(lines.end(), {"C:\\NIMBA status>B3.TXT", "C:\\NIMBA unload>B4.TXT"});
  ASSERT_EQ(dosbox::run(folder, lines, 60), "");
  const char* why = "bank 'BAD.OP2' is damaged: instrument 3 holds values no OPL takes";
  EXPECT_EQ(dosbox::read_file(folder + "/B0.TXT", true),
            std::string("NIMBA: ") + why + "; not installed\n");
  EXPECT_EQ(dosbox::read_status(folder + "/S0.TXT"), 1);
  EXPECT_EQ(dosbox::read_file(folder + "/B1.TXT", true), "NIMBA: not installed\n");
  EXPECT_EQ(dosbox::read_status(folder + "/S2.TXT"), 0);
  EXPECT_NE(dosbox::read_file(folder + "/B3.TXT", true)
                .find("midi device: fm (the FM synthesizer on the OPL)\n"),
            std::string::npos)
      << dosbox::read_file(folder + "/B3.TXT", true);
  EXPECT_EQ(dosbox::read_file(folder + "/B4.TXT", true), "NIMBA removed from vector 0x80\n");

  process::Sandbox box;
  ASSERT_TRUE(write_file(box.folder() + "/BAD.OP2", damaged));
  process::Result linux_load = box.run("nimba", {"load", "--bank", box.folder() + "/BAD.OP2"});
  EXPECT_EQ(linux_load.status, 1);
  EXPECT_NE(linux_load.err.find("is damaged: instrument 3 holds values no OPL takes"),
            std::string::npos)
      << linux_load.err;
  if (HasFailure()) {
    temp.keep();
  }
}

// The report from its "driver:" line on: what the two control programs share.
std::string report_body(const std::string& status) {
  size_t at = status.find("driver: ");
  return at == std::string::npos ? "(no driver line in: " + status + ")" : status.substr(at);
}

// The same words give the same driver on both systems, and NIMBA status shows it as `nimba
// status` does on Linux.
TEST(NimbaCom, StatusMatchesTheLinuxControlProgram) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-nimba-status");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(copy_programs(folder, {"NIMBA.COM", "MIXCTL.COM"}));
  const std::vector<std::string> mixctl = {"/q",  "SETVOL", "MUSIC", "100,50",   "SETVOL",
                                           "MIC", "7",      "PAN",   "LINE",     "BEGINPOS",
                                           "10",  "ENDPOS", "200",   "DURATION", "60000"};
  const std::vector<std::string> fail = {"fail", "AUX_START", "5", "2"};
  auto dos_line = [](const std::string& program, const std::vector<std::string>& words) {
    std::string line = "C:\\" + program;
    for (const std::string& word : words) {
      line += " " + word;
    }
    return line;
  };
  ASSERT_EQ(
      dosbox::run(folder,
                  {"C:\\NIMBA --vector 0x9A --without midi", dos_line("MIXCTL", mixctl),
                   dos_line("NIMBA", fail), "C:\\NIMBA status >STATUS.TXT", "C:\\NIMBA unload"},
                  60),
      "");
  std::string dos_status = dosbox::read_file(folder + "/STATUS.TXT", true);

  process::Sandbox box;
  ASSERT_EQ(box.run("nimba", {"load", "--vector", "0x9A", "--without", "midi"}).status, 0);
  ASSERT_EQ(box.run("mixctl", mixctl).status, 0);
  ASSERT_EQ(box.run("nimba", fail).status, 0);
  process::Result linux_status = box.run("nimba", {"status"});
  ASSERT_EQ(linux_status.status, 0) << process::describe(linux_status);
  EXPECT_NE(linux_status.out.find("action Line: 10 to 200, 60000 ms"), std::string::npos)
      << linux_status.out;
  EXPECT_EQ(report_body(dos_status), report_body(linux_status.out));
  if (HasFailure()) {
    temp.keep();
  }
}

}  // namespace

namespace {

// A name that DOS opens as a device (NUL, CON, AUX, with any extension) is no music file: MUSIC
// finds none (M1002) and NIMBA's loads answer "not found" (10) at once, without reading, where a
// read would wait for ever (CON for the keyboard, AUX for its line).
TEST(NimbaCom, DeviceNamesAreNoMusicFiles) {
  REQUIRE_DOSBOX();
  test_support::TempFolder temp("dos-devices");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(copy_programs(folder, {"NIMBA.COM", "MUSIC.COM"}));
  ASSERT_TRUE(
      copy_file(folder_of("PROBE_DIR", PROBE_FOLDER) + "/PROBE.COM", folder + "/PROBE.COM"));
  const std::vector<std::string> names = {"NUL", "NUL.MID", "CON", "AUX.SQX", "con.sqx", "PRN"};
  std::vector<std::string> lines = {"C:\\NIMBA >NUL"};
  for (size_t i = 0; i < names.size(); i++) {
    lines.push_back("C:\\MUSIC /DEBUG /START:" + names[i] + ">M" + std::to_string(i) + ".TXT");
    for (const std::string& line : dosbox::save_status("S" + std::to_string(i) + ".TXT")) {
      lines.push_back(line);
    }
    lines.push_back("C:\\PROBE.COM fmload:" + names[i] + " midiload:" + names[i] +
                    " file:" + names[i] + ">P" + std::to_string(i) + ".TXT");
  }
  lines.push_back("C:\\NIMBA status>STATUS.TXT");
  ASSERT_EQ(dosbox::run(folder, lines, 30), "") << "a run waited on a device";
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    EXPECT_EQ(dosbox::read_file(folder + "/M" + std::to_string(i) + ".TXT", true),
              "Error M1002: Music file not found.\n")
        << name;
    EXPECT_EQ(dosbox::read_status(folder + "/S" + std::to_string(i) + ".TXT"), 2) << name;
    EXPECT_EQ(dosbox::read_file(folder + "/P" + std::to_string(i) + ".TXT", true),
              "fmload " + name + ": carry 1 ax 10\nmidiload " + name + ": carry 1 ax 10\nopen " +
                  name + " failed\n")
        << name;
  }
  std::string status = dosbox::read_file(folder + "/STATUS.TXT", true);
  EXPECT_NE(status.find("\nfm music: none\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nmidi music: none\n"), std::string::npos) << status;
  if (HasFailure()) {
    temp.keep();
  }
}

// A program that hooks NIMBA's vector after NIMBA was loaded and passes the calls on (CHAIN.COM,
// a tiny resident program) hides NIMBA's handler, not NIMBA: a second load finds the copy that
// is resident, a status shows it, and an unload refuses to leave the chain pointing into freed
// memory, as it does for a hooked timer. So also when NIMBA moved into upper memory, whose
// blocks DOS's chain reaches only while they are linked into it.
TEST(NimbaCom, FindsItsResidentCopyBehindAChainedVector) {
  REQUIRE_DOSBOX();
  const struct {
    const char* name;
    const char* config;
    const char* where;
  } machines[] = {
      {"conventional memory", "", ""},
      {"upper memory", "[dos]\nxms=true\nems=true\numb=true\n", " in upper memory"},
  };
  for (const auto& machine : machines) {
    SCOPED_TRACE(machine.name);
    test_support::TempFolder temp("dos-chained");
    const std::string& folder = temp.path();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(copy_programs(folder, {"NIMBA.COM"}));
    ASSERT_TRUE(
        copy_file(folder_of("PROBE_DIR", PROBE_FOLDER) + "/CHAIN.COM", folder + "/CHAIN.COM"));
    const std::vector<SessionRun> runs = {
        {"load", "NIMBA --no-card",
         std::string("NIMBA installed on vector 0x80") + machine.where +
             "\ncard: none (--no-card)\n",
         0},
        {"chain", "CHAIN 80", "", 0},
        {"second_load", "NIMBA", "NIMBA: already installed on vector 0x80\n", 1},
        {"unload", "NIMBA unload",
         "NIMBA: vector 0x80 was hooked over by another program; not removed\n", 1},
        {"still_there", "NIMBA advance 10", "", 0},
    };
    std::vector<std::string> lines;
    add_runs(runs, &lines);
    lines.push_back("C:\\NIMBA status>STATUS.TXT");
    ASSERT_EQ(dosbox::run(folder, lines, 30, machine.config), "");
    for (size_t i = 0; i < runs.size(); i++) {
      std::string out = dosbox::read_file(folder + "/O" + std::to_string(i) + ".TXT", true);
      if (i == 1) {
        EXPECT_EQ(out.rfind("chained 0x80 to ", 0), 0u) << out;
      } else {
        EXPECT_EQ(out, runs[i].expected) << runs[i].name;
      }
      EXPECT_EQ(dosbox::read_status(folder + "/S" + std::to_string(i) + ".TXT"), runs[i].status)
          << runs[i].name;
    }
    std::string status = dosbox::read_file(folder + "/STATUS.TXT", true);
    EXPECT_NE(status.find("\nvector: 0x80\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nclock offset: 10 ms"), std::string::npos) << status;
    if (HasFailure()) {
      temp.keep();
    }
  }
}

}  // namespace
