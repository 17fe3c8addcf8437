// Start-up, the option dispatcher, the error reporter, option_number and the exit status.
#include <cstring>

#include "music_fixture.h"

namespace music_test {
namespace {

// Runs the whole program, or one of its inner functions, against the scripted NIMBA and checks
// what can be seen outside: the calls it logged, the printed text and the exit status. Most tests
// loop over a table and call SetUp for each row, then script the driver's answers, then run the
// words. The order matters, because SetUp replaces the script and clears the fake machine's
// records. The program's own globals, such as debug and option_failed, outlive a run, so some
// tests check that start-up clears them and others set them by hand.
const char NOT_ALLOWED_FM[] = "Error M1006: Command not allowed for FM music.\n";
const char NOT_ALLOWED_MIDI[] = "Error M1006: Command not allowed for MIDI music.\n";

using StartUpTest = MusicTest;

// The fake records both calls, and steps() also checks that they are the installed query followed
// by the active query.
TEST_F(StartUpTest, NoWordsReadsBothMasksAndNothingElse) {
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(fake::output, "");
  // ASSERT rather than EXPECT, because the next line indexes the first call.
  ASSERT_EQ(fake::calls.size(), 2u);
  EXPECT_EQ(fake::calls[0].vector, NIMBA_VECTOR);
}

// The words are passed in arrays of the test's own, so it can look at them afterwards. Dispatching
// would upper-case them in place, so text still in lower case shows that the program gave up
// before that step. Status 1 stands apart from the 2 of a failed option.
TEST_F(StartUpTest, MissingNimbaMakesNoCallAndLeavesTheWordsAlone) {
  fake::reset();  // no driver on any vector
  char debug_word[] = "/debug";
  char start_word[] = "/start:tune";
  char* words[] = {debug_word, start_word, nullptr};
  EXPECT_EQ(program_main(2, words), 1);
  EXPECT_TRUE(fake::calls.empty());
  EXPECT_EQ(fake::output, "");
  EXPECT_STREQ(debug_word, "/debug");
  EXPECT_STREQ(start_word, "/start:tune");
  EXPECT_TRUE(fake::opened.empty());
}

// FM is bit 0x01 and MIDI bit 0x10. So 0xFFEE has neither, 0xFFEF adds FM, 0x0310 holds MIDI and
// 0xFFFE holds MIDI without FM. A plain test for non-zero would take 0xFFEE for active music.
TEST_F(StartUpTest, MasksKeepOnlyTheMusicBits) {
  // NIMBA's answers carry other bits too; the masks must hold the music bits alone.
  const struct {
    const char* name;
    uint16_t installed;
    uint16_t active;
    const char* word;
    // Calls expected after the two of start-up. In the last two rows the active answer stays 0
    // after the first play call, so the other kind is tried before M1009 is reported.
    std::vector<std::string> steps;
    const char* output;
  } cases[] = {
      {"active answer without music bits lets every option through",
       MASK_FM | MASK_MIDI,
       0xFFEE,
       "/MIDIFMT:GEN",
       {"MIDI_SET_FORMAT 0"},
       ""},
      {"active answer with FM and other bits refuses MIDIFMT",
       MASK_FM | MASK_MIDI,
       0xFFEF,
       "/MIDIFMT:GEN",
       {},
       NOT_ALLOWED_FM},
      {"active MIDI among other bits restarts MIDI",
       MASK_FM | MASK_MIDI,
       0x0310,
       "/START",
       {"MIDI_PLAY", "GET_ACTIVE_MUSIC"},
       ""},
      {"installed MIDI among other bits restarts MIDI",
       0xFFFE,
       0,
       "/START",
       {"MIDI_PLAY", "GET_ACTIVE_MUSIC", "FM_PLAY", "GET_ACTIVE_MUSIC"},
       "Error M1009: No music previously loaded.\n"},
      {"installed FM among other bits restarts FM",
       MASK_AUX | MASK_FM,
       0,
       "/START",
       {"FM_PLAY", "GET_ACTIVE_MUSIC", "MIDI_PLAY", "GET_ACTIVE_MUSIC"},
       "Error M1009: No music previously loaded.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    nimba.installed = c.installed;
    // The single answer serves the start-up query and also repeats for the query that follows a
    // play call.
    nimba.active = {c.active};
    run({"/DEBUG", c.word});
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(fake::output, c.output);
  }
}

// The file exists and has the right content, so the refusal can come only from the missing FM bit.
// It has to come before a buffer is requested or the file loaded, hence no steps.
TEST_F(StartUpTest, InstalledMaskWithoutTheFmBitRefusesAnSqxFile) {
  nimba.installed = 0xFFEE;
  fake::files["TUNE.SQX"] = "SQXD";
  EXPECT_EQ(run({"/DEBUG", "/START:TUNE.SQX"}), 2);
  EXPECT_EQ(fake::output, "Error M1004: NIMBA not installed for FM commands.\n");
  EXPECT_TRUE(steps().empty());
}

// The script answers FM to the first run's query and 0 to the later ones, which is why MIDIFMT is
// refused at first and then reaches the driver.
TEST_F(StartUpTest, EveryRunStartsAfresh) {
  // The first run leaves debug on, a failure, an FM active mask and busy registers behind.
  nimba.active = {MASK_FM, 0};
  // TEMPO:0 is allowed with FM and succeeds without sending a divisor; the failure comes from
  // MIDIFMT being refused.
  EXPECT_EQ(run({"/DEBUG", "/TEMPO:0", "/MIDIFMT:X"}), 2);
  EXPECT_EQ(fake::output, "Error M1006: Command not allowed for FM music.\n");
  fake::output.clear();
  fake::calls.clear();
  // GEN is sent and X is rejected without a call, so three calls are logged and the status is 2
  // although nothing is printed.
  EXPECT_EQ(run({"/MIDIFMT:GEN", "/MIDIFMT:X"}), 2);
  EXPECT_EQ(fake::output, "") << "debug must start off again";
  ASSERT_EQ(fake::functions(),
            (std::vector<uint16_t>{GET_INSTALLED_DRIVERS, GET_ACTIVE_MUSIC, MIDI_SET_FORMAT}));
  // The OR is 0 only if all five registers are 0. BX is left out because it carries the function
  // number.
  const DriverRegs& first = fake::calls[0].in;
  EXPECT_EQ(first.ax | first.cx | first.dx | first.si | first.di, 0)
      << "the register block starts at zero";
  EXPECT_EQ(run({"/MIDIFMT:GEN"}), 0) << "an earlier run's failure must not count";
}

// Where the dispatcher lets an option through, by the active music.
struct AllowCase {
  // One row per option; the flags say whether it is refused when that kind of music alone is
  // active.
  const char* word;
  bool refused_with_fm;    // active_mask 0x01
  bool refused_with_midi;  // active_mask 0x10
};

// FM controls and WAIT are refused with MIDI active, MIDIFMT with FM active. The words with two
// false flags pass whatever is active; /Q is among them because it is ignored, not because it is
// an option.
const AllowCase allow_cases[] = {
    {"/Q", false, false},          {"/DEBUG", false, false},   {"/PLAY", false, false},
    {"/START", false, false},      {"/STOP", false, false},    {"/PAUSE", false, false},
    {"/CONTINUE", false, false},   {"/WAIT:0", false, true},   {"/TEMPO:120", false, true},
    {"/TRANSPOSE:2", false, true}, {"/REPEAT:3", false, true}, {"/MIDIFMT:GEN", true, false},
};

TEST_F(MusicTest, OptionsAreRefusedOnlyForTheOtherKindOfMusic) {
  for (const AllowCase& c : allow_cases) {
    // A refusal needs exactly one of the two bits. With no music active, or with both bits set,
    // each option in the table goes through.
    const struct {
      uint16_t active;
      bool refused;
      const char* message;
    } masks[] = {
        {0, false, ""},
        {MASK_FM, c.refused_with_fm, NOT_ALLOWED_FM},
        {MASK_MIDI, c.refused_with_midi, NOT_ALLOWED_MIDI},
        {MASK_FM | MASK_MIDI, false, ""},
    };
    for (const auto& m : masks) {
      SCOPED_TRACE(std::string(c.word) + " with active mask " + std::to_string(m.active));
      SetUp();
      nimba.active = {m.active};
      int status = run({"/DEBUG", c.word});
      if (m.refused) {
        EXPECT_EQ(fake::output, m.message);
        EXPECT_TRUE(steps().empty()) << "the handler must not run";
        EXPECT_EQ(status, 2);
      } else {
        // Only M1006 is ruled out here. The option may still fail for a reason of its own, as PLAY
        // without a file name or START without music can.
        EXPECT_EQ(fake::output.find("M1006"), std::string::npos) << fake::output;
      }
    }
  }
}

// MUSIC's informational messages stay off (nothing in it switches them on): every option that
// succeeds prints nothing, with or without DEBUG before it.
TEST_F(MusicTest, SucceedingOptionsPrintNothing) {
  const struct {
    const char* label;
    std::vector<std::string> words;
    // Where two answers are listed, start-up sees no music and the query after the play call sees
    // the new music, which is what makes the start count as a success.
    std::deque<uint16_t> active;  // GET_ACTIVE_MUSIC's answers in turn
  } cases[] = {
      {"start", {"/START:TUNE"}, {0, MASK_FM}},
      {"play", {"/PLAY:SONG"}, {0, MASK_MIDI}},
      {"restart", {"/START"}, {0, MASK_FM}},
      {"fm controls", {"/TEMPO:120", "/TRANSPOSE:-5", "/REPEAT:4"}, {MASK_FM}},
      {"transport", {"/PAUSE", "/CONTINUE", "/STOP"}, {MASK_FM}},
      {"wait", {"/WAIT:1"}, {MASK_FM}},
      {"midi format", {"/MIDIFMT:BASIC"}, {MASK_MIDI}},
  };
  for (const auto& c : cases) {
    for (bool debug : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (debug ? " after DEBUG" : ""));
      SetUp();
      fake::files["TUNE.SQX"] = "SQXD";
      fake::files["SONG.MID"] = "MThd";
      nimba.active = c.active;
      // FM_STATUS answers 1 on each poll, the value WAIT:1 waits for.
      nimba.status = {1};
      std::vector<std::string> words = c.words;
      if (debug) {
        words.insert(words.begin(), "/DEBUG");
      }
      EXPECT_EQ(run(words), 0);
      EXPECT_EQ(fake::output, "");
      // The first two log entries belong to start-up, so without this check a row whose words were
      // all ignored would pass as silent success.
      EXPECT_GT(nimba.log.size(), 2u) << "the option reached NIMBA";
    }
  }
}

// The words are upper-cased even if they are no option, as "hello" shows, and the file is then
// looked up under its upper-case name.
TEST_F(MusicTest, WordsAreUpperCasedInPlace) {
  char start_word[] = "/start:tune";
  char plain_word[] = "hello";
  char* words[] = {plain_word, start_word, nullptr};
  fake::files["TUNE.MID"] = "MThd";
  // dispatch_options is called without start-up, so the masks must be set first. The log then
  // lacks the two start-up calls and is compared whole instead of through steps().
  direct(0);
  dispatch_options(2, words);
  EXPECT_STREQ(plain_word, "HELLO");
  EXPECT_STREQ(start_word, "/START:TUNE");
  EXPECT_EQ(nimba.log, (std::vector<std::string>{"GET_MUSIC_BUFFER 4", "MIDI_LOAD TUNE.MID",
                                                 "MIDI_PLAY", "GET_ACTIVE_MUSIC"}));
}

// The value keeps its drive colon. A split at each colon would leave just "C" as the name and try
// C.MID first. The file is absent, so the run fails, but the first name tried shows how the word
// was split.
TEST_F(MusicTest, OnlyTheFirstColonSplitsNameFromValue) {
  EXPECT_EQ(run({"/START:C:\\SONGS\\TUNE"}), 2);
  ASSERT_FALSE(fake::opened.empty());
  EXPECT_EQ(fake::opened[0], "C:\\SONGS\\TUNE.MID");
}

TEST_F(MusicTest, LongWordsAreCutTo49CharactersAndStillCompleted) {
  // "START:" and 43 letters are the 49 characters kept; the rest of the word is dropped.
  std::string kept(43, 'X');
  // The slash is not counted: 6 characters of "START:" plus 43 make 49. Adding .MID then lengthens
  // the name to 47 characters, so the limit on the word must not also limit the completed name.
  fake::files[kept + ".MID"] = "MThd";
  EXPECT_EQ(run({"/START:" + kept + "YYYY"}), 0);
  ASSERT_FALSE(fake::opened.empty());
  EXPECT_EQ(fake::opened[0], kept + ".MID");
  EXPECT_EQ(steps(), (std::vector<std::string>{"GET_MUSIC_BUFFER 4", "MIDI_LOAD " + kept + ".MID",
                                               "MIDI_PLAY", "GET_ACTIVE_MUSIC"}));
}

TEST_F(MusicTest, NameCutShortMatchesNoOption) {
  // 49 characters of a name that is longer: nothing in the table is that long.
  EXPECT_EQ(run({"/DEBUG", "/" + std::string(60, 'Q')}), 0);
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(fake::output, "");
}

// A name has to match in full: a short form (/STA), a longer word (/STARTX), an empty name
// (/:TUNE) or a blank after the slash finds nothing. Only "/" introduces an option, and an ignored
// word is no failure, so the status stays 0.
TEST_F(MusicTest, WordsThatAreNoOptionAreIgnoredSilently) {
  const char* words[] = {"/STA:TUNE", "START:TUNE", "/",      "/:TUNE", "/STARTX", "/Q",
                         "/Q:X",      "TEMPO:50",   "/ STOP", "\\STOP", "-STOP",   ""};
  for (const char* word : words) {
    SCOPED_TRACE(word);
    SetUp();
    EXPECT_EQ(run({"/DEBUG", word}), 0);
    EXPECT_TRUE(steps().empty());
    EXPECT_TRUE(fake::opened.empty());
    EXPECT_EQ(fake::output, "");
  }
}

// DEBUG works from its place in the line onwards and does not bring back earlier errors: in the
// fourth row only the second START prints. Its value is ignored, and /Q does not switch printing
// on.
TEST_F(MusicTest, ErrorsPrintOnlyAfterDebug) {
  const struct {
    std::vector<std::string> words;
    const char* output;
  } cases[] = {
      {{"/START:TUNE", "/DEBUG"}, ""},
      {{"/DEBUG", "/START:TUNE"}, "Error M1002: Music file not found.\n"},
      {{"/debug:on", "/START:TUNE"}, "Error M1002: Music file not found.\n"},
      {{"/START:TUNE", "/DEBUG", "/START:SONG"}, "Error M1002: Music file not found.\n"},
      {{"/Q", "/START:TUNE"}, ""},
      {{"/Q:X", "/START:TUNE"}, ""},
  };
  for (const auto& c : cases) {
    // Reads two words, so each row needs at least two.
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    SetUp();
    EXPECT_EQ(run(c.words), 2);
    EXPECT_EQ(fake::output, c.output);
  }
}

// A failure sticks: a later success does not clear it, and it counts whether printed or not.
// WAIT:3 fails because the scripted status is 0, while unknown words leave the status at 0.
TEST_F(MusicTest, ExitStatusTellsWhetherAnyOptionFailed) {
  const struct {
    const char* name;
    uint16_t active;
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {"success", 0, {"/MIDIFMT:GEN"}, 0},
      {"ignored words", 0, {"HELLO", "/NOPE", "/"}, 0},
      {"unprinted failure", 0, {"/MIDIFMT:XYZ"}, 2},
      {"printed failure", 0, {"/DEBUG", "/MIDIFMT:XYZ"}, 2},
      {"failure then success", 0, {"/MIDIFMT:XYZ", "/MIDIFMT:GEN"}, 2},
      {"refused option", MASK_FM, {"/MIDIFMT:GEN"}, 2},
      {"failed wait", 0, {"/WAIT:3"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    nimba.active = {c.active};
    EXPECT_EQ(run(c.words), c.status);
  }
}

// quiet is fixed on: an error prints only after DEBUG, with "MIDI" for any non-zero flag.
TEST(ReportMusicError, PrintsOnlyWithDebug) {
  const struct {
    uint16_t debug;
    const char* text;
    // Used only where the text has a %s. 0x0100 has a zero low byte, so a test of that byte alone
    // would wrongly print "FM".
    uint16_t midi_flag;
    const char* output;
  } cases[] = {
      {0, "Error M1005: %s buffer not allocated.", 1, ""},
      {0, "Error M1009: No music previously loaded.", 0, ""},
      {1, "Error M1005: %s buffer not allocated.", 1, "Error M1005: MIDI buffer not allocated.\n"},
      {1, "Error M1005: %s buffer not allocated.", 0, "Error M1005: FM buffer not allocated.\n"},
      {1, "Error M1006: Command not allowed for %s music.", 0x0100,
       "Error M1006: Command not allowed for MIDI music.\n"},
      {1, "Error M1009: No music previously loaded.", 1,
       "Error M1009: No music previously loaded.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // No fixture runs here, so the output and both program globals are set up by hand for each
    // row.
    fake::reset();
    debug = c.debug;
    option_failed = 0;
    report_music_error(c.text, c.midi_flag);
    EXPECT_EQ(fake::output, c.output);
    EXPECT_EQ(option_failed, 1) << "every report counts as a failure, printed or not";
  }
}

// Spaces and tabs are skipped, one sign is taken, and digits are read until something else comes;
// no digits give 0. A newline is not skipped, nor is a blank after the sign. The result is kept
// modulo 65536: 65539 gives 3, and -65533 gives 3 as well.
TEST(OptionNumber, ReadsBlanksSignAndDigits) {
  const struct {
    const char* text;
    uint16_t number;
  } cases[] = {
      {"", 0},           {"0", 0},     {"120", 120},   {"12AB", 12},
      {"X5", 0},         {"+7", 7},    {"-1", 0xFFFF}, {"-50", 65536 - 50},
      {" \t 42", 42},    {"\n5", 0},   {"- 5", 0},     {"--5", 0},
      {"65535", 0xFFFF}, {"65539", 3}, {"-65533", 3},  {"4294967297", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(option_number(c.text), c.number) << "text '" << c.text << "'";
  }
}

}  // namespace
}  // namespace music_test
