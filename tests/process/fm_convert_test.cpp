// `nimba make-sqx --from`: MIDI files through the FM synthesizer and DOSBox raw OPL captures
// into SQX files that play the same OPL writes at the same times (an SQX reader of the test's
// own and `nimba render` agree), markers from the MIDI file's marker events; freedoom's songs
// converted and played to their end; and the bank a driver is loaded with.
#include <math.h>

#include "process/fm_fixture.h"
#include "support/freedoom.h"
#include "support/sound.h"

namespace {

using fm_test::FmTest;
using fm_test::Item;
using fm_test::items_of;
using fm_test::Song;

uint32_t little(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
}

// The items of an SQX file as its player times them: tick n of the file's rate comes at
// ceil(n * divisor * 1000 / 1193180) ms, divisor = 1193180 / rate.
std::vector<Item> sqx_items(const std::string& bytes) {
  std::vector<Item> items;
  uint64_t divisor = 1193180 / little(bytes, 12);
  uint64_t tick = 0;
  for (size_t at = 16; at + 4 <= bytes.size(); at += 4) {
    tick += little(bytes, at);
    long ms = static_cast<long>((tick * divisor * 1000 + 1193180 - 1) / 1193180);
    uint32_t code = little(bytes, at + 2);
    char what[32];
    if (code == 0xFFFF) {
      snprintf(what, sizeof what, "opl %03x %02x", little(bytes, at + 4), little(bytes, at + 6));
      at += 4;
    } else if (code != 0) {
      snprintf(what, sizeof what, "marker %u", code);
    } else {
      snprintf(what, sizeof what, "end");
    }
    items.push_back({ms, what});
    if (code == 0) {
      break;
    }
  }
  return items;
}

// The same items in the same order, each of `got` at most `late` ms after `want`'s.
void expect_same(const std::vector<Item>& got, const std::vector<Item>& want, long late,
                 const std::string& name) {
  ASSERT_GT(want.size(), 1u) << name;
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].what, want[i].what) << name << " item " << i;
    ASSERT_GE(got[i].ms, want[i].ms) << name << " item " << i << ": " << want[i].what;
    ASSERT_LE(got[i].ms, want[i].ms + late) << name << " item " << i << ": " << want[i].what;
  }
}

// A tick at the default rate of 240 a second: 4971 / 1193180 s, and the millisecond it is
// counted in.
const long TICK_MS = 5;

class FmConvert : public FmTest {
 protected:
  // A short song: three programs, a drum, volume, pan and bend, and marker events.
  Song short_song() {
    Song song;
    song.program(0, 0, 0);
    song.program(0, 1, 48);
    song.program(0, 2, 80);
    song.marker(400, "verse");
    song.note(100, 300, 0, 60, 90);
    song.note(450, 500, 1, 64, 110);
    song.control(500, 1, 10, 20);
    song.note(900, 200, 9, 38, 127);
    song.marker(1500, "chorus");
    song.note(1500, 700, 2, 67);
    song.bend(1700, 2, 12000);
    song.control(1800, 2, 7, 60);
    song.marker(2600, "end");
    song.at(3000, "Text_t, \"last\"");
    return song;
  }
};

// A MIDI file converted plays, as `nimba render` shows and as an SQX reader of the test's own
// reads it, the writes that the synthesizer makes of it, each at most a tick late (exactly on
// time at 1000 ticks a second); its marker events are markers 1, 2 and 3; on an OPL2 it writes
// nothing to the second register set.
TEST_F(FmConvert, AMidiFileConvertsToTheSameWritesAtTheSameTimes) {
  write_midi("song.mid", short_song());
  struct Case {
    std::vector<std::string> words;
    long late;
  };
  const Case cases[] = {{{}, TICK_MS}, {{"--rate", "1000"}, 0}, {{"--opl2"}, TICK_MS}};
  for (const Case& c : cases) {
    std::string name = c.words.empty() ? "plain" : c.words[0];
    std::vector<std::string> make = {"make-sqx", "--from", "song.mid", "song.sqx"};
    make.insert(make.end(), c.words.begin(), c.words.end());
    nimba(make);
    std::vector<std::string> fm = {"render", "song.mid", "--fm"};
    if (name == "--opl2") {
      fm.push_back("--opl2");
    }
    std::vector<Item> synthesized = items_of(nimba(fm));
    std::vector<Item> played = items_of(nimba({"render", "song.sqx"}));
    expect_same(played, synthesized, c.late, name);
    expect_same(sqx_items(box_.read_file("song.sqx")), synthesized, c.late, name);
    std::vector<Item> markers;
    for (const Item& item : played) {
      if (item.what.compare(0, 6, "marker") == 0) {
        markers.push_back(item);
      }
      if (name == "--opl2") {
        EXPECT_NE(item.what.compare(0, 5, "opl 1"), 0) << item.what;
      }
    }
    ASSERT_EQ(markers.size(), 3u) << name;
    const long marker_ms[] = {400, 1500, 2600};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(markers[i].what, "marker " + std::to_string(i + 1));
      EXPECT_GE(markers[i].ms, marker_ms[i]);
      EXPECT_LE(markers[i].ms, marker_ms[i] + c.late);
    }
  }
}

// A DOSBox raw OPL capture (DRO 2.0) of FM music converts back into an SQX file of the same
// writes at the same times, both register sets and long gaps included; captures that are no
// DRO 2.0 or are damaged are refused with a message.
TEST_F(FmConvert, ADroCaptureConvertsToTheSameWrites) {
  write_midi("song.mid", short_song());
  nimba({"make-sqx", "--from", "song.mid", "song.sqx", "--rate", "1000"});
  std::vector<Item> played = items_of(nimba({"render", "song.sqx"}));
  // The capture: a code map of the registers written (bit 7 of a code: the second set), then
  // code and value pairs with delay codes between them, a gap of 70 s before the last write.
  std::vector<int> registers;
  std::string pairs;
  long ms = 0;
  int count = 0;
  auto delay = [&](long gap) {
    while (gap > 0) {
      long step = gap >= 256 ? (gap / 256 > 256 ? 256 : gap / 256) * 256 : gap;
      pairs += gap >= 256 ? std::string{'\xFE', static_cast<char>(step / 256 - 1)}
                          : std::string{'\xFF', static_cast<char>(step - 1)};
      gap -= step;
      count++;
    }
  };
  std::vector<Item> writes;
  for (const Item& item : played) {
    unsigned reg, value;
    if (sscanf(item.what.c_str(), "opl %x %x", &reg, &value) == 2) {
      writes.push_back(item);
    }
  }
  writes.push_back({played.back().ms + 70000, "opl 1b0 00"});
  for (const Item& item : writes) {
    unsigned reg, value;
    sscanf(item.what.c_str(), "opl %x %x", &reg, &value);
    delay(item.ms - ms);
    ms = item.ms;
    int low = static_cast<int>(reg & 0xFF);
    size_t code = std::find(registers.begin(), registers.end(), low) - registers.begin();
    if (code == registers.size()) {
      registers.push_back(low);
    }
    pairs += static_cast<char>(code | (reg >= 0x100 ? 0x80 : 0));
    pairs += static_cast<char>(value);
    count++;
  }
  ASSERT_LT(registers.size(), 128u);
  std::string dro = "DBRAWOPL";
  auto put = [&dro](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
      dro += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  put(2, 2);
  put(0, 2);
  put(count, 4);
  put(static_cast<uint32_t>(ms), 4);
  dro += std::string{2, 0, 0, '\xFF', '\xFE', static_cast<char>(registers.size())};
  for (int reg : registers) {
    dro += static_cast<char>(reg);
  }
  box_.write_file("tune.dro", dro + pairs);
  nimba({"make-sqx", "--from", "tune.dro", "back.sqx", "--rate", "1000"});
  // The gap of 70 s is longer than an SQX delay (65535 ticks): one write of 0 to register 0
  // (which no OPL has) bridges it.
  std::vector<Item> back;
  int bridges = 0;
  for (const Item& item : sqx_items(box_.read_file("back.sqx"))) {
    if (item.what == "opl 000 00") {
      bridges++;
      EXPECT_GT(item.ms, writes[writes.size() - 2].ms);
      EXPECT_LT(item.ms, writes.back().ms);
    } else {
      back.push_back(item);
    }
  }
  EXPECT_EQ(bridges, 1);
  ASSERT_EQ(back.size(), writes.size() + 1);
  for (size_t i = 0; i < writes.size(); i++) {
    EXPECT_EQ(back[i].what, writes[i].what) << i;
    EXPECT_EQ(back[i].ms, writes[i].ms) << i;
  }
  EXPECT_EQ(back.back().what, "end");

  struct Damaged {
    const char* name;
    std::string bytes;
    const char* says;
  };
  std::string version_one = dro;
  version_one[8] = 1;
  const Damaged damaged[] = {
      {"version 1.0", version_one + pairs, "not 2.0"},
      {"pairs cut off", dro + pairs.substr(0, pairs.size() - 4), "fewer than"},
      {"no capture", "DBRAWOP", "neither a MIDI file nor"},
  };
  for (const Damaged& d : damaged) {
    box_.write_file("bad.dro", d.bytes);
    process::Result result = box_.run("nimba", {"make-sqx", "--from", "bad.dro", "bad.sqx"});
    EXPECT_EQ(result.status, 1) << d.name;
    EXPECT_NE(result.err.find("'bad.dro'"), std::string::npos) << d.name << ": " << result.err;
    EXPECT_NE(result.err.find(d.says), std::string::npos) << d.name << ": " << result.err;
  }
  // A code past the map inside the counted pairs.
  std::string beyond = dro + pairs;
  beyond[dro.size()] = static_cast<char>(registers.size());
  box_.write_file("bad.dro", beyond);
  process::Result result = box_.run("nimba", {"make-sqx", "--from", "bad.dro", "bad.sqx"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("beyond its code map"), std::string::npos) << result.err;
}

// A bank with a voice of its own for program 0, as a file of 175 instruments.
std::string marked_bank() {
  std::string bank = "#OPL_II#";
  for (int i = 0; i < 175; i++) {
    std::string instrument(36, '\0');
    instrument[2] = static_cast<char>(128);
    instrument[4] = i == 0 ? 0x2A : 0x01;  // the modulator's 20h
    instrument[11] = 0x21;                 // the carrier's 20h
    instrument[12] = static_cast<char>(0xF4);
    bank += instrument;
  }
  for (int i = 0; i < 175; i++) {
    std::string name = "Voice " + std::to_string(i);
    bank += name + std::string(32 - name.size(), '\0');
  }
  return bank;
}

// `nimba load --bank FILE` keeps the bank with the driver: status names it and MIDI on the
// OPL plays with it until a load without one; a damaged bank is refused and changes nothing.
TEST_F(FmConvert, TheDriverPlaysTheBankItWasLoadedWith) {
  Song song;
  song.note(0, 100, 0, 60);
  write_midi("song.mid", song);
  box_.write_file("marked.op2", marked_bank());
  std::string built_in = nimba({"render", "song.mid", "--fm"});
  std::string marked = nimba({"render", "song.mid", "--fm", "--bank", "marked.op2"});
  EXPECT_NE(marked.find(" opl 020 2a\n"), std::string::npos) << marked;
  EXPECT_EQ(built_in.find(" opl 020 2a\n"), std::string::npos) << built_in;

  auto bank_line = [this]() {
    std::string status = nimba({"status"});
    size_t at = status.find("fm bank: ");
    return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
  };
  EXPECT_EQ(bank_line(), "");
  nimba({"load", "--bank", "marked.op2", "--vector", "0x9B"});
  EXPECT_EQ(bank_line(), "fm bank: " + box_.state_path() + ".bank");
  EXPECT_EQ(box_.read_file(box_.state_path() + ".bank"), marked_bank());
  EXPECT_EQ(nimba({"render", "song.mid", "--fm"}), marked);
  nimba({"reset"});
  EXPECT_EQ(nimba({"render", "song.mid", "--fm"}), marked) << "a reset keeps the bank";

  std::string damaged = marked_bank();
  damaged[8 + 36 * 9 + 7] = 9;  // instrument 9's modulator waveform
  box_.write_file("damaged.op2", damaged);
  box_.write_file("short.op2", marked_bank().substr(0, 9000));
  for (const char* file : {"damaged.op2", "short.op2", "missing.op2"}) {
    process::Result result = box_.run("nimba", {"load", "--bank", file});
    EXPECT_EQ(result.status, 1) << file;
    EXPECT_NE(result.err.find(std::string("bank '") + file + "'"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the driver was not loaded"), std::string::npos) << result.err;
  }
  EXPECT_NE(nimba({"status"}).find("vector: 0x9B"), std::string::npos);
  EXPECT_EQ(bank_line(), "fm bank: " + box_.state_path() + ".bank");
  process::Result render =
      box_.run("nimba", {"render", "song.mid", "--fm", "--bank", "damaged.op2"});
  EXPECT_EQ(render.status, 1);
  EXPECT_NE(render.err.find("instrument 9"), std::string::npos) << render.err;

  nimba({"load"});
  EXPECT_EQ(bank_line(), "");
  EXPECT_EQ(box_.read_file(box_.state_path() + ".bank"), "");
  EXPECT_EQ(nimba({"render", "song.mid", "--fm"}), built_in);
}

// Freedoom's songs (MIDI files in its WADs), with freedoom's own bank: each converts into an
// SQX file of the writes the synthesizer makes of it, which the driver's FM player plays to the
// end render gives it, and renders to sound to its end.
class FreedoomSong : public FmTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FreedoomSong, ConvertsAndPlaysToItsEnd) {
  std::string lump = GetParam();
  std::string wad_name = lump.compare(0, 4, "D_E1") == 0 ? "freedoom1.wad" : "freedoom2.wad";
  std::string problem;
  std::string wad = test_support::freedoom_wad(wad_name, &problem);
  REQUIRE_TOOLS(problem, "it needs Debian's freedoom package (apt-get download freedoom)");
  std::string midi = test_support::wad_lump(wad, lump);
  ASSERT_EQ(midi.compare(0, 4, "MThd"), 0) << lump;
  box_.write_file("song.mid", midi);
  box_.write_file("genmidi.op2", test_support::wad_lump(wad, "GENMIDI"));

  nimba({"make-sqx", "--from", "song.mid", "song.sqx", "--bank", "genmidi.op2"});
  std::vector<Item> synthesized =
      items_of(nimba({"render", "song.mid", "--fm", "--bank", "genmidi.op2"}));
  std::string sqx = box_.read_file("song.sqx");
  EXPECT_GT(sqx.size(), 4096u) << "larger than the FM buffer, as songs are";
  expect_same(sqx_items(sqx), synthesized, TICK_MS, lump);

  // Played by the driver's FM player to its end: ended where render ends the SQX file, with
  // render's last marker (freedoom's songs have none) and the file's size.
  box_.write_file("SONG.SQX", sqx);
  std::vector<Item> rendered = items_of(nimba({"render", "SONG.SQX"}));
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(rendered.back().what, "end") << lump;
  std::string marker = "none";
  for (const Item& item : rendered) {
    if (item.what.compare(0, 7, "marker ") == 0) {
      marker = item.what.substr(7);
    }
  }
  process::Result started = box_.run("music", {"/START:SONG.SQX"});
  ASSERT_EQ(started.status, 0) << process::describe(started);
  nimba({"advance", std::to_string(rendered.back().ms / 2)});
  std::string status = nimba({"status"});
  EXPECT_NE(
      status.find("\nfm music: SONG.SQX, " + std::to_string(sqx.size()) + " bytes, playing, "),
      std::string::npos)
      << lump << " half way\n"
      << status;
  nimba({"advance", std::to_string(rendered.back().ms)});
  status = nimba({"status"});
  std::string ended = "\nfm music: SONG.SQX, " + std::to_string(sqx.size()) + " bytes, ended, " +
                      std::to_string(rendered.back().ms) + " ms, ";
  size_t at = status.find(ended);
  ASSERT_NE(at, std::string::npos) << lump << ": wants" << ended << "\n" << status;
  std::string line = status.substr(at + 1, status.find('\n', at + 1) - at - 1);
  EXPECT_EQ(line.substr(line.rfind(", marker ") + 9), marker) << line;

  nimba({"render", "--wav", "song.wav", "song.mid", "--bank", "genmidi.op2"});
  test_support::Wav wav;
  ASSERT_EQ(test_support::read_wav(box_.read_file("song.wav"), &wav), "");
  long end = synthesized.back().ms;
  EXPECT_GT(end, 20000) << lump;
  EXPECT_EQ(wav.left.size(), static_cast<size_t>((end + 1000) * 44100 / 1000)) << lump;
  // Heard all through: sound in nearly every second of it.
  int heard = 0;
  int seconds = static_cast<int>(end / 1000);
  for (int second = 0; second < seconds; second++) {
    heard += test_support::rms(wav.left, wav.rate, second * 1000.0, second * 1000.0 + 1000) > 20;
  }
  EXPECT_GE(heard, seconds * 9 / 10) << lump << ": " << heard << " of " << seconds;
}

INSTANTIATE_TEST_SUITE_P(Freedoom, FreedoomSong,
                         ::testing::Values("D_E1M1", "D_E1M5", "D_RUNNIN", "D_DM2TTL"));

}  // namespace
