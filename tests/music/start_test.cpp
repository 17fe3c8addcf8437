// START and PLAY: loading and playing a file on the side its content picks, and restarting.
#include "music_fixture.h"

namespace music_test {
namespace {

using Steps = std::vector<std::string>;

// Runs the program with option words against a fake disk and a fake driver, and compares the
// driver calls made, the text put out and the exit status. Start cases put a file on the disk and
// pick the driver's answers. Restart cases name no file and instead queue the masks that the
// driver reports as active, the first for start-up and the others for the readings after the
// plays. The tables are walked inside a single test body, so the loops call SetUp() for each row
// to drop what the row before left in the fakes.
struct StartCase {
  const char* name;
  const char* word;
  std::string file;      // name on the disk, or empty for none
  std::string contents;  // its bytes
  uint16_t installed;
  // Zero makes the FM buffer count as not allocated: the start then ends with M1005 right after
  // the buffer query, before a load.
  uint16_t fm_buffer_cx;
  uint16_t midi_buffer_cx;
  // 0 lets the play follow. 27 is reported as already active (M1008), while the other failures
  // used here, 1 and 5, give M1003.
  uint16_t load_answer;
  Steps steps;
  const char* output;  // with /DEBUG first
};

const uint16_t BOTH = MASK_FM | MASK_MIDI;

// The error rows also pin how far a start gets. A missing file or side makes no call, a missing
// buffer stops after the query, and a failed load is never followed by a play. The query's
// argument tells the side, 0 for FM and 4 for MIDI.
const StartCase start_cases[] = {
    {"SQX file plays on the FM side", "/START:TUNE", "TUNE.MID", "SQXD", BOTH, 1, 1, 0,
     Steps{"GET_MUSIC_BUFFER 0", "FM_LOAD TUNE.MID", "FM_PLAY", "GET_ACTIVE_MUSIC"}, ""},
    {"MIDI file plays on the MIDI side", "/PLAY:TUNE", "TUNE.MID", "MThd", BOTH, 1, 1, 0,
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_LOAD TUNE.MID", "MIDI_PLAY", "GET_ACTIVE_MUSIC"}, ""},
    {"content decides, not the extension", "/START:SONG.SQX", "SONG.SQX", "MThd", BOTH, 1, 1, 0,
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_LOAD SONG.SQX", "MIDI_PLAY", "GET_ACTIVE_MUSIC"}, ""},
    {"unknown content goes to MIDI", "/START:ODD.DAT", "ODD.DAT", "RIFF", BOTH, 1, 1, 0,
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_LOAD ODD.DAT", "MIDI_PLAY", "GET_ACTIVE_MUSIC"}, ""},
    {"completed bare name is loaded", "/START:TUNE", "TUNE.", "SQXD", BOTH, 1, 1, 0,
     Steps{"GET_MUSIC_BUFFER 0", "FM_LOAD TUNE.", "FM_PLAY", "GET_ACTIVE_MUSIC"}, ""},
    {"file not found", "/START:TUNE", "", "", BOTH, 1, 1, 0, Steps{},
     "Error M1002: Music file not found.\n"},
    {"unknown content, MIDI not installed", "/START:ODD.DAT", "ODD.DAT", "RIFF", MASK_FM, 1, 1, 0,
     Steps{}, "Error M1004: NIMBA not installed for MIDI commands.\n"},
    {"SQX file, FM not installed", "/START:TUNE.SQX", "TUNE.SQX", "SQXD", MASK_MIDI, 1, 1, 0,
     Steps{}, "Error M1004: NIMBA not installed for FM commands.\n"},
    {"MIDI buffer not allocated", "/START:TUNE.MID", "TUNE.MID", "MThd", BOTH, 1, 0, 0,
     Steps{"GET_MUSIC_BUFFER 4"}, "Error M1005: MIDI buffer not allocated.\n"},
    {"FM buffer not allocated", "/START:TUNE.SQX", "TUNE.SQX", "SQXD", BOTH, 0, 1, 0,
     Steps{"GET_MUSIC_BUFFER 0"}, "Error M1005: FM buffer not allocated.\n"},
    {"load answers already active", "/START:TUNE.MID", "TUNE.MID", "MThd", BOTH, 1, 1, 27,
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_LOAD TUNE.MID"},
     "Error M1008: Music process already active.\n"},
    {"load fails", "/START:TUNE.SQX", "TUNE.SQX", "SQXD", BOTH, 1, 1, 5,
     Steps{"GET_MUSIC_BUFFER 0", "FM_LOAD TUNE.SQX"},
     "Error M1003: Music file couldn't be loaded.\n"},
    {"unknown content, load fails", "/START:ODD.DAT", "ODD.DAT", "RIFF", BOTH, 1, 1, 1,
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_LOAD ODD.DAT"},
     "Error M1003: Music file couldn't be loaded.\n"},
};

TEST_F(MusicTest, StartLoadsAndPlaysOnTheSideTheContentPicks) {
  for (const StartCase& c : start_cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A row without a file name leaves the disk empty, which is how the "file not found" row
    // works.
    if (!c.file.empty()) {
      fake::files[c.file] = c.contents;
    }
    nimba.installed = c.installed;
    nimba.fm_buffer_cx = c.fm_buffer_cx;
    nimba.midi_buffer_cx = c.midi_buffer_cx;
    nimba.load_answer = c.load_answer;
    int status = run({"/DEBUG", c.word});
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(fake::output, c.output);
    // The status follows from the expected text: no message means 0, and an error message means 2.
    EXPECT_EQ(status, c.output[0] == '\0' ? 0 : 2);
  }
}

TEST_F(MusicTest, StartHandsTheNameAsItsOffsetInTheProgramsData) {
  fake::files["TUNE.MID"] = "MThd";
  run({"/START:TUNE"});
  ASSERT_EQ(fake::functions().size(), 6u);
  // Two calls come before the start's own four, so index 2 is the buffer query, 3 the load, 4 the
  // play and 5 the reading of the active music.
  const fake::Call& load = fake::calls[3];
  ASSERT_EQ(load.in.bx, MIDI_LOAD);
  // 6 is the length of "START:" without its slash. The name is handed over in place, with the
  // extension added behind it.
  EXPECT_EQ(fake::near_object(load.in.ax), static_cast<const void*>(option_text + 6));
  // Eight characters and the zero byte make 9, so the extension found on the disk must be part of
  // what the driver gets.
  EXPECT_EQ(fake::near_size(load.in.ax), sizeof "TUNE.MID") << "the name with its zero byte";
}

TEST_F(MusicTest, StartedMusicDecidesWhatLaterOptionsMayDo) {
  const struct {
    const char* name;
    const char* contents;
    uint16_t active_after;
    const char* output;
    size_t tempo_calls;
  } cases[] = {
      {"SQX file started", "SQXD", MASK_FM, "", 1},
      {"MIDI file started", "MThd", MASK_MIDI, "Error M1006: Command not allowed for MIDI music.\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::files["SONG.MID"] = c.contents;
    // The first answer is read at start-up, the second after the play. The extra bit 0x0100 must
    // not reach active_mask, which is compared with the plain side bit below.
    nimba.active = {0, static_cast<uint16_t>(c.active_after | 0x0100)};
    run({"/DEBUG", "/START:SONG", "/TEMPO:120"});
    EXPECT_EQ(fake::output, c.output);
    EXPECT_EQ(active_mask, c.active_after);
    // TEMPO reaches the driver through a far call, so one call shows that it passed and none that
    // it was refused.
    EXPECT_EQ(fake::far_calls.size(), c.tempo_calls);
  }
}

TEST_F(MusicTest, FailedStartKeepsTheActiveMask) {
  nimba.active = {MASK_FM, 0};  // a second reading would show nothing active
  fake::files["TUNE.MID"] = "MThd";
  nimba.load_answer = 27;
  // The load is refused before the play, so the mask is not read again and keeps MASK_FM from
  // start-up. The error does not end the run either: TEMPO is still handled.
  run({"/DEBUG", "/START:TUNE", "/TEMPO:100"});
  EXPECT_EQ(active_mask, MASK_FM);
  EXPECT_EQ(fake::output, "Error M1008: Music process already active.\n");
  EXPECT_EQ(fake::far_calls.size(), 1u) << "TEMPO still passes with FM active";
}

struct RestartCase {
  const char* name;
  // Goes to the front of the answer queue, because the mask is read at start-up before the option
  // is handled.
  uint16_t active_at_start;
  uint16_t installed;
  uint16_t fm_buffer_cx;
  uint16_t midi_buffer_cx;
  std::deque<uint16_t> active_later;  // GET_ACTIVE_MUSIC after the plays
  Steps steps;
  // True when neither side gave active music, which must end in M1009 and status 2.
  bool nothing_loaded;
};

// An active side is played first, FM if both are, without a look at the buffers. With nothing
// active, a single installed side goes first. Otherwise the buffers are asked for, MIDI before FM,
// and the first one held picks the side. If the mask read after the first play is 0, the other
// side gets its turn. With no buffer held neither side is played, yet the mask is still read
// twice, so music that is active anyway counts as success.
const RestartCase restart_cases[] = {
    {"FM active", MASK_FM, BOTH, 0, 0, {MASK_FM}, Steps{"FM_PLAY", "GET_ACTIVE_MUSIC"}, false},
    {"both active", BOTH, BOTH, 0, 0, {BOTH}, Steps{"FM_PLAY", "GET_ACTIVE_MUSIC"}, false},
    {"MIDI active",
     MASK_MIDI,
     BOTH,
     0,
     0,
     {MASK_MIDI},
     Steps{"MIDI_PLAY", "GET_ACTIVE_MUSIC"},
     false},
    {"FM active, play gives nothing, MIDI follows",
     MASK_FM,
     BOTH,
     1,
     1,
     {0, MASK_MIDI},
     Steps{"FM_PLAY", "GET_ACTIVE_MUSIC", "MIDI_PLAY", "GET_ACTIVE_MUSIC"},
     false},
    {"only MIDI installed",
     0,
     MASK_MIDI,
     1,
     1,
     {MASK_MIDI},
     Steps{"MIDI_PLAY", "GET_ACTIVE_MUSIC"},
     false},
    {"only FM installed", 0, MASK_FM, 1, 1, {MASK_FM}, Steps{"FM_PLAY", "GET_ACTIVE_MUSIC"}, false},
    {"only FM installed, nothing plays",
     0,
     MASK_FM,
     1,
     1,
     {0},
     Steps{"FM_PLAY", "GET_ACTIVE_MUSIC", "MIDI_PLAY", "GET_ACTIVE_MUSIC"},
     true},
    {"both installed, MIDI buffer held",
     0,
     BOTH,
     1,
     1,
     {MASK_MIDI},
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_PLAY", "GET_ACTIVE_MUSIC"},
     false},
    {"both installed, MIDI buffer held, nothing plays",
     0,
     BOTH,
     1,
     1,
     {0},
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_PLAY", "GET_ACTIVE_MUSIC", "FM_PLAY", "GET_ACTIVE_MUSIC"},
     true},
    {"both installed, MIDI buffer held, FM plays second",
     0,
     BOTH,
     1,
     1,
     {0, MASK_FM},
     Steps{"GET_MUSIC_BUFFER 4", "MIDI_PLAY", "GET_ACTIVE_MUSIC", "FM_PLAY", "GET_ACTIVE_MUSIC"},
     false},
    {"both installed, only FM buffer held",
     0,
     BOTH,
     1,
     0,
     {MASK_FM},
     Steps{"GET_MUSIC_BUFFER 4", "GET_MUSIC_BUFFER 0", "FM_PLAY", "GET_ACTIVE_MUSIC"},
     false},
    {"nothing installed, no buffer",
     0,
     0,
     0,
     0,
     {0},
     Steps{"GET_MUSIC_BUFFER 4", "GET_MUSIC_BUFFER 0", "GET_ACTIVE_MUSIC", "GET_ACTIVE_MUSIC"},
     true},
    {"nothing installed, music plays anyway",
     0,
     0,
     0,
     0,
     {0, MASK_MIDI},
     Steps{"GET_MUSIC_BUFFER 4", "GET_MUSIC_BUFFER 0", "GET_ACTIVE_MUSIC", "GET_ACTIVE_MUSIC"},
     false},
};

TEST_F(MusicTest, RestartTriesTheSidesInOrder) {
  // A colon with nothing behind it must act like the bare word, not like a start with an empty
  // file name.
  const char* words[] = {"/START", "/PLAY", "/START:"};
  for (const RestartCase& c : restart_cases) {
    for (const char* word : words) {
      SCOPED_TRACE(std::string(c.name) + ", " + word);
      SetUp();
      nimba.installed = c.installed;
      nimba.fm_buffer_cx = c.fm_buffer_cx;
      nimba.midi_buffer_cx = c.midi_buffer_cx;
      nimba.active = c.active_later;
      // For a start with FM active and later answers 0 and MASK_MIDI, the queue becomes MASK_FM,
      // 0, MASK_MIDI: start-up, after FM_PLAY, after MIDI_PLAY.
      nimba.active.push_front(c.active_at_start);
      int status = run({"/DEBUG", word});
      EXPECT_EQ(steps(), c.steps);
      EXPECT_EQ(fake::output, c.nothing_loaded ? "Error M1009: No music previously loaded.\n" : "");
      EXPECT_EQ(status, c.nothing_loaded ? 2 : 0);
      EXPECT_TRUE(fake::opened.empty()) << "a restart looks for no file";
    }
  }
}

}  // namespace
}  // namespace music_test
