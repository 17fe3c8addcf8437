// MIXCTL's frame: switches, banner and usage, driver checks, the command loop, error lines and
// exit statuses.
#include <string>
#include <vector>

#include "mixctl/mixer_model.h"
#include "mixctl_texts.h"

namespace mixtest {
namespace {

using StartupTest = MixctlTest;

// A help switch wins wherever it stands, and the words before it do not run: SETVOL MASTER 10 /?
// changes nothing. The empty call list shows that usage is printed before even the driver check is
// sent.
TEST_F(StartupTest, UsageIsShownForNoWordsOrAHelpSwitchAnywhere) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/h"}, {"/H"}, {"/?"}, {"GET", "/h"}, {"SETVOL", "MASTER", "10", "/?"}, {"/h", "/?"},
  };
  for (const auto& words : cases) {
    SetUp();
    run(words);
    EXPECT_EQ(fake::output, std::string(BANNER) + expected::MIXCTL_USAGE) << join(words);
    EXPECT_EQ(status, 0) << join(words);
    EXPECT_TRUE(fake::calls.empty()) << join(words);
  }
}

// Spells the text out line by line, apart from the shared usage constant. The indents of the
// continued lines put them under the first option: "FADE <source> " is 14 characters after an
// indent of 7, which gives 21, and PAN is one shorter at 20.
TEST_F(StartupTest, UsageTextHasTwentyLinesWithTheirIndents) {
  run({"/?"});
  const std::string usage = body();
  const std::vector<std::pair<size_t, std::string>> lines = {
      {0, "Usage: MIXCTL [ <command>... ]"},
      {4, "where <command> is one of the following:"},
      {7, "GET [ <source>... ] [ <effect>... ]"},
      {11, "<source>: MASTER, MUSIC, VOICE, CD, LINE, MIC"},
      {11, "<effect>: FADE, PAN, VOLUME"},
      {7, "SETVOL <source> <lvol>,<rvol>"},
      {7, "FADE <source> [ BEGINVOL <lvol>,<rvol> ]"},
      {21, "[ ENDVOL <lvol>,<rvol> ]"},
      {21, "[ YOYO  ON | OFF ]"},
      {21, "[ REPEAT <count> ]"},
      {21, "[ DURATION <millisecs> ]"},
      {7, "PAN <source> [ BEGINPOS <posbgn> ]"},
      {20, "[ ENDPOS <posend> ]"},
      {20, "[ YOYO  ON | OFF ]"},
      {20, "[ REPEAT <count> ]"},
      {20, "[ DURATION <millisecs> ]"},
      {7, "START"},
      {7, "STOP [ <source> ]"},
      {7, "PAUSE"},
      {7, "CONTINUE"},
  };
  std::string expected;
  for (const auto& line : lines) {
    expected += std::string(line.first, ' ') + line.second + "\n";
  }
  EXPECT_EQ(usage, expected);
}

// Quiet silences the usage text and the banner in either order of the switches, and the run still
// ends with 0 before any call.
TEST_F(StartupTest, QuietHelpPrintsNothing) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"/q", "/h"}, {"/?", "/Q"}}) {
    SetUp();
    run(words);
    EXPECT_EQ(fake::output, "") << join(words);
    EXPECT_EQ(status, 0) << join(words);
    EXPECT_TRUE(fake::calls.empty()) << join(words);
  }
}

// Status 1 stands for a run that could not start, against 2 for a command that failed. Quiet hides
// the message but keeps that status.
TEST_F(StartupTest, MissingDriverEndsBeforeAnyCall) {
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"GET"}, std::string(BANNER) + "Error 0100 - NIMBA not loaded into memory\n"},
      {{"/q"}, ""},
      {{"START", "/Q"}, ""},
  };
  for (const Case& c : cases) {
    // A plain reset in place of SetUp leaves the machine without a driver; SetUp would install
    // one.
    fake::reset();
    run(c.words);
    EXPECT_EQ(fake::output, c.output) << join(c.words);
    EXPECT_EQ(status, 1) << join(c.words);
    EXPECT_TRUE(fake::calls.empty()) << join(c.words);
  }
}

// Tries 0x80 and 0xBF, far on either side of the 0x9A that the other tests use.
TEST_F(StartupTest, DriverIsFoundOnAnyVectorOfItsRange) {
  for (uint8_t vector : {uint8_t(0x80), uint8_t(0xBF)}) {
    SetUp();
    // Removes the driver that SetUp placed at 0x9A, which could otherwise be found instead. The
    // answering function is then set again, in the same order as in SetUp.
    fake::reset();
    fake::install_driver(vector);
    fake::driver = [this](DriverRegs& regs) { mixer.answer(regs); };
    run({"START"});
    ASSERT_FALSE(fake::calls.empty()) << int(vector);
    EXPECT_EQ(fake::calls[0].vector, vector);
    EXPECT_EQ(commands(), std::vector<uint16_t>{AUX_START}) << int(vector);
  }
}

// The driver is present here, but its answer must also have the MASK_AUX bit set before a command
// may run. Without that bit the run ends with status 1 after this single call.
TEST_F(StartupTest, MissingMixerEndsAfterTheOneCheck) {
  struct Case {
    const char* name;
    uint16_t installed;
    bool refused;
    bool quiet;
    std::string output;
    int status;
  };
  const std::string no_aux = std::string(BANNER) + "Error 0900 - Auxiliary driver not loaded\n";
  const std::vector<Case> cases = {
      {"music only", MASK_FM | MASK_MIDI, false, false, no_aux, 1},
      {"nothing", 0, false, false, no_aux, 1},
      {"quiet", MASK_FM, false, true, "", 1},
      // The carry of this call is not looked at: only the bit in AX counts.
      {"refused without the bit", 0x0007, true, false, no_aux, 1},
      {"refused with the bit", MASK_AUX, true, false,
       std::string(BANNER) + "Fading/panning action started\n", 0},
  };
  for (const Case& c : cases) {
    SetUp();
    mixer.installed = c.installed;
    if (c.refused) {
      // The refusal returns the same word in AX as a normal answer would, so the carry flag is the
      // one difference the program could react to.
      mixer.refuse[GET_INSTALLED_DRIVERS] = c.installed;
    }
    std::vector<std::string> words = {"START"};
    if (c.quiet) {
      words.push_back("/q");
    }
    run(words);
    EXPECT_EQ(fake::output, c.output) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    // A successful run makes the check and the START call; a failed one makes the check alone.
    EXPECT_EQ(fake::calls.size(), c.status == 0 ? 2u : 1u) << c.name;
    ASSERT_FALSE(fake::calls.empty()) << c.name;
    EXPECT_EQ(fake::calls[0].in.bx, GET_INSTALLED_DRIVERS) << c.name;
  }
}

// An unknown word uses up just itself, so Volume MASTER 10 gives three errors before start runs.
// The message quotes the word as typed, and one failure keeps the status at 2 even when later
// commands succeed.
TEST_F(StartupTest, CommandLoopReportsAndGoesOn) {
  const std::vector<RunCase> cases = {
      {{"Volume"}, {}, "Error 0200 - Bad command: 'Volume'\n", 2},
      {{"/quiet"}, {}, "Error 0200 - Bad command: '/quiet'\n", 2},
      {{"Sto"}, {}, "Error 0200 - Bad command: 'Sto'\n", 2},
      {{"Volume", "MASTER", "10", "start"},
       {AUX_START},
       "Error 0200 - Bad command: 'Volume'\nError 0200 - Bad command: 'MASTER'\n"
       "Error 0200 - Bad command: '10'\nFading/panning action started\n",
       2},
      {{"START", "PAUSE", "CONTINUE"},
       {AUX_START, AUX_PAUSE, AUX_CONTINUE},
       "Fading/panning action started\nFading/Panning paused\nFading/Panning resumed\n",
       0},
      {{"Start", "bogus", "Pause"},
       {AUX_START, AUX_PAUSE},
       "Fading/panning action started\nError 0200 - Bad command: 'bogus'\nFading/Panning paused\n",
       2},
  };
  check_runs(cases);
}

// The single level 200 replaces both sides of 0x1020, so nothing of the old volume appears in the
// report.
TEST_F(StartupTest, CommandNamesMatchInAnyCase) {
  for (const char* name : {"setvol", "SETVOL", "SetVol", "sEtVoL"}) {
    SetUp();
    mixer.volume[0] = 0x1020;
    run({name, "MASTER", "200"});
    EXPECT_EQ(body(), "MASTER volume set to: 200,200\n") << name;
    EXPECT_EQ(commands(), (std::vector<uint16_t>{AUX_GET_VOLUME, AUX_SET_VOLUME})) << name;
  }
}

// Quiet takes effect before the first command, since the error for Volume is silent although /q
// comes after it. The switch is still an ordinary word in the list, so its position decides which
// command reads it and what the status is. A lone /q counts as a word: no usage exit is taken,
// because commands() requires the driver check to have been made.
TEST_F(StartupTest, QuietSwitchStaysInTheWordList) {
  struct Case {
    std::vector<std::string> words;
    std::vector<uint16_t> calls;
    int status;
  };
  const std::vector<Case> cases = {
      {{"/q"}, {}, 0},
      {{"/Q"}, {}, 0},
      // Taken as SETVOL's source word, which fails; it is consumed, so nothing else runs.
      {{"SETVOL", "/q"}, {}, 2},
      // It ends FADE's keyword list and runs as the do-nothing command.
      {{"FADE", "MUSIC", "/q"}, {AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION}, 0},
      // As the value of DURATION it is a bad number and is skipped; START runs.
      {{"PAN", "MUSIC", "DURATION", "/q", "START"}, {AUX_STOP, AUX_START}, 2},
      {{"Volume", "/q"}, {}, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(fake::output, "") << join(c.words);
    EXPECT_EQ(commands(), c.calls) << join(c.words);
    EXPECT_EQ(status, c.status) << join(c.words);
  }
}

// Both runs share one process, and SetUp as shown renews just the mixer and the fake machine. A
// quiet setting kept from the first run would leave the second without banner or report.
TEST_F(StartupTest, EveryRunStartsFromFreshState) {
  run({"/q", "START"});
  EXPECT_EQ(fake::output, "");
  SetUp();
  run({"START"});
  EXPECT_EQ(body(), "Fading/panning action started\n");
  EXPECT_EQ(status, 0);
}

// The high byte of the code is the class and the low byte the detail, each printed in decimal with
// at least two digits: 0x0513 gives 05 and 19, 0xFFFF gives 255 and 255. Bad commands, numbers and
// keywords quote the word, even an empty one; the other classes ignore it. Class 5 takes its text
// from the detail and keeps the driver prefix when that detail is unknown.
TEST_F(StartupTest, ErrorLinesHaveOneShape) {
  struct Case {
    uint16_t code;
    const char* word;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ERR_NO_DRIVER, "", "Error 0100 - NIMBA not loaded into memory\n"},
      {ERR_BAD_COMMAND, "Volume", "Error 0200 - Bad command: 'Volume'\n"},
      {ERR_BAD_NUMBER, "abc", "Error 0300 - Bad number: 'abc'\n"},
      {ERR_BAD_KEYWORD, "Speaker", "Error 0400 - Bad keyword: 'Speaker'\n"},
      {ERR_BAD_NUMBER, "", "Error 0300 - Bad number: ''\n"},
      {0x0501, "x", "Error 0501 - NIMBA driver: NIMBA currently busy\n"},
      {0x0502, "", "Error 0502 - NIMBA driver: Internal error - contact your nearest dealer\n"},
      {0x0512, "", "Error 0518 - NIMBA driver: Internal error - contact your nearest dealer\n"},
      {0x0513, "", "Error 0519 - NIMBA driver: Can't set volume while fading/panning source\n"},
      {0x0514, "", "Error 0520 - NIMBA driver: Couldn't start fade/pan\n"},
      {0x0515, "", "Error 0521 - NIMBA driver: Internal error - contact your nearest dealer\n"},
      {0x0516, "", "Error 0522 - NIMBA driver: Couldn't pause fade/pan\n"},
      {0x0517, "", "Error 0523 - NIMBA driver: Internal error - contact your nearest dealer\n"},
      {0x0519, "", "Error 0525 - NIMBA driver: Couldn't start fade/pan\n"},
      {0x051E, "", "Error 0530 - NIMBA driver: Internal error - contact your nearest dealer\n"},
      {ERR_END_OF_LINE, "word", "Error 0600 - Unexpected end-of-line\n"},
      {ERR_MIC_ACTION, "", "Error 0700 - Cannot fade or pan MIC source\n"},
      {ERR_NOT_ACTIVE, "", "Error 0800 - Source currently not fading/panning\n"},
      {ERR_NO_AUX, "", "Error 0900 - Auxiliary driver not loaded\n"},
      // Codes without a text in the tables.
      {0x0000, "", "Error 0000 - Unknown error\n"},
      {0x0A00, "", "Error 1000 - Unknown error\n"},
      {0x0F13, "", "Error 1519 - Unknown error\n"},
      {0xFFFF, "", "Error 255255 - Unknown error\n"},
      {0x0500, "", "Error 0500 - NIMBA driver: Unknown error\n"},
      {0x051F, "", "Error 0531 - NIMBA driver: Unknown error\n"},
      {0x05FF, "", "Error 05255 - NIMBA driver: Unknown error\n"},
  };
  for (const Case& c : cases) {
    fake::reset();
    // Called directly and without a run, so there is no banner and the whole output is the error
    // line.
    report_error(c.code, c.word);
    EXPECT_EQ(fake::output, c.line) << std::hex << c.code;
  }
}

TEST_F(StartupTest, DriverRefusalIsReportedWithItsDetail) {
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {1, "Error 0501 - NIMBA driver: NIMBA currently busy\n"},
      {19, "Error 0519 - NIMBA driver: Can't set volume while fading/panning source\n"},
      {22, "Error 0522 - NIMBA driver: Couldn't pause fade/pan\n"},
      // A high byte in NIMBA's AX is or-ed into the class and gives a class without a row.
      {0x0A01, "Error 1501 - Unknown error\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    mixer.refuse[AUX_PAUSE] = c.first;
    run({"PAUSE"});
    EXPECT_EQ(body(), c.second) << c.first;
    EXPECT_EQ(status, 2) << c.first;
  }
}

// Of the 300 characters the first 179 are printed, and the closing quote and line end still
// follow. The rest of the word is dropped and does not come back as a further command.
TEST_F(StartupTest, LongWordsAreCutToTheMessageBuffer) {
  const std::string word(300, 'w');
  run({word});
  EXPECT_EQ(body(), "Error 0200 - Bad command: '" + word.substr(0, 179) + "'\n");
}

}  // namespace
}  // namespace mixtest
