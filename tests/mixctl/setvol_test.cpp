// SETVOL: the volume word it sends, its report, and where the loop resumes after a failure.
#include <string>
#include <vector>

#include "mixctl/mixer_model.h"

namespace mixtest {
namespace {

// Runs SETVOL command lines and checks the volume word that reaches the driver, the report line
// and the exit status. SETVOL reads its source word, asks the driver for that source's volume,
// presets both levels from the answer, lets the level word overwrite them and sends the result. A
// failure can come at each of these steps, and the tests show which words are then used up and
// which the command loop runs next. Music and Mic start with known levels so that a kept side can
// be recognised.
class SetvolTest : public MixctlTest {
 protected:
  void SetUp() override {
    MixctlTest::SetUp();
    mixer.volume[2] = 0x965A;  // Music: left 150, right 90
    mixer.volume[5] = 0x0005;  // Mic: level 5
  }
};

// A stereo word has the left level in the high byte and the right in the low one: 10,20 is 0x0A14.
// Just the low byte of each level is sent, while the report shows the number as parsed: 300 is
// 0x012C, so 300,20 sends 0x2C14. Mic sends its whole left level, 0x012C for 300, and ignores the
// right one. For Music "100," keeps the right 90, giving 0x645A.
TEST_F(SetvolTest, SendsTheVolumeWordAndReports) {
  struct Case {
    std::vector<std::string> words;
    uint16_t source;
    uint16_t dx;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{"SETVOL", "MASTER", "200"}, 0, 0xC8C8, "MASTER volume set to: 200,200"},
      {{"SETVOL", "voice", "10,20"}, 1, 0x0A14, "VOICE volume set to: 10,20"},
      {{"SETVOL", "MUSIC", ",100"}, 2, 0x9664, "MUSIC volume set to: 150,100"},
      {{"SETVOL", "MUSIC", "100,"}, 2, 0x645A, "MUSIC volume set to: 100,90"},
      {{"SETVOL", "MUSIC", "x,100"}, 2, 0x9664, "MUSIC volume set to: 150,100"},
      {{"SETVOL", "LINE", "300,20"}, 4, 0x2C14, "LINE volume set to: 300,20"},
      {{"SETVOL", "MIC", "12,40"}, 5, 0x000C, "MIC volume set to: 12"},
      {{"SETVOL", "MIC", "9"}, 5, 0x0009, "MIC volume set to: 9"},
      // Mic's preset is its own level, the low byte: a side left out keeps it.
      {{"SETVOL", "MIC", ",40"}, 5, 0x0005, "MIC volume set to: 5"},
      {{"SETVOL", "MIC", "x,40"}, 5, 0x0005, "MIC volume set to: 5"},
      {{"SETVOL", "MIC", "300"}, 5, 0x012C, "MIC volume set to: 300"},
      {{"SETVOL", "cd", "0x10,1fh"}, 3, 0x101F, "CD volume set to: 16,31"},
      {{"SETVOL", "MASTER", "-1"}, 0, 0xFFFF, "MASTER volume set to: -1,-1"},
      {{"SETVOL", "MIC", "-2"}, 5, 0xFFFE, "MIC volume set to: -2"},
      {{"SETVOL", "MUSIC", "10,20,30"}, 2, 0x0A14, "MUSIC volume set to: 10,20"},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(body(), c.report + "\n") << join(c.words);
    EXPECT_EQ(status, 0) << join(c.words);
    // The volume is read even when both levels are given. The exact list is asserted because calls
    // 1 and 2 are indexed next; call 0 is the driver check.
    ASSERT_EQ(commands(), (std::vector<uint16_t>{AUX_GET_VOLUME, AUX_SET_VOLUME})) << join(c.words);
    EXPECT_EQ(fake::calls[1].in.ax, c.source) << join(c.words);
    EXPECT_EQ(fake::calls[2].in.ax, c.source) << join(c.words);
    EXPECT_EQ(fake::calls[2].in.dx, c.dx) << join(c.words);
  }
}

// The source word is parsed before the driver is asked, so a bad or missing one makes no call. It
// is also used up: in SETVOL START the START does not run, and after BASS the word 10,10 is tried
// as a command. A bad level word is skipped, so the START behind it runs, yet the status stays 2.
TEST_F(SetvolTest, FailuresAndWhereTheLoopResumes) {
  struct Case {
    std::vector<std::string> words;
    std::vector<uint16_t> calls;
    std::string output;
  };
  const std::string started = "Fading/panning action started\n";
  const std::vector<Case> cases = {
      {{"SETVOL"}, {}, "Error 0600 - Unexpected end-of-line\n"},
      {{"SETVOL", "MASTER"}, {AUX_GET_VOLUME}, "Error 0600 - Unexpected end-of-line\n"},
      {{"SETVOL", "MASTER", "abc", "START"},
       {AUX_GET_VOLUME, AUX_START},
       "Error 0300 - Bad number: 'abc'\n" + started},
      {{"SETVOL", "BASS", "10,10"},
       {},
       "Error 0400 - Bad keyword: 'BASS'\nError 0200 - Bad command: '10,10'\n"},
      {{"SETVOL", "MUSIC", ","}, {AUX_GET_VOLUME}, "Error 0300 - Bad number: ''\n"},
      {{"SETVOL", "MUSIC", "abc,def", "START"},
       {AUX_GET_VOLUME, AUX_START},
       "Error 0300 - Bad number: 'DEF'\n" + started},
      {{"SETVOL", "START"}, {}, "Error 0400 - Bad keyword: 'START'\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(body(), c.output) << join(c.words);
    EXPECT_EQ(commands(), c.calls) << join(c.words);
    EXPECT_EQ(status, 2) << join(c.words);
  }
}

// The level word 10 is used up although the driver refused it; otherwise the loop would also
// report it as a bad command. The refusal 19 is printed in decimal as the last two digits of 0519.
TEST_F(SetvolTest, RefusedNewVolumeSkipsTheLevelWord) {
  mixer.refuse[AUX_SET_VOLUME] = 19;
  run({"SETVOL", "MUSIC", "10", "START"});
  EXPECT_EQ(body(),
            "Error 0519 - NIMBA driver: Can't set volume while fading/panning source\n"
            "Fading/panning action started\n");
  EXPECT_EQ(commands(), (std::vector<uint16_t>{AUX_GET_VOLUME, AUX_SET_VOLUME, AUX_START}));
  EXPECT_EQ(status, 2);
}

// The left level comes from the AX of the refusal: its high byte 0x12 is 18, and the given 50 is
// 0x32, which makes 0x1232.
TEST_F(SetvolTest, RefusedVolumeReadStillPresetsFromItsAnswer) {
  mixer.refuse[AUX_GET_VOLUME] = 0x1234;
  run({"SETVOL", "MUSIC", ",50"});
  EXPECT_EQ(body(), "MUSIC volume set to: 18,50\n");
  ASSERT_EQ(calls_of(AUX_SET_VOLUME).size(), 1u);
  EXPECT_EQ(calls_of(AUX_SET_VOLUME)[0].in.dx, 0x1232);
  EXPECT_EQ(status, 0);
}

// The low byte 0x34 is 52, and the 40 after the comma is ignored for Mic.
TEST_F(SetvolTest, MicPresetIsTheLowByteOfItsAnswer) {
  mixer.volume[5] = 0x1234;  // a level word with a high byte: Mic's level is the low one
  run({"SETVOL", "MIC", ",40"});
  EXPECT_EQ(body(), "MIC volume set to: 52\n");
  ASSERT_EQ(calls_of(AUX_SET_VOLUME).size(), 1u);
  EXPECT_EQ(calls_of(AUX_SET_VOLUME)[0].in.dx, 0x0034);
  EXPECT_EQ(status, 0);
}

// The bad level abc ends the first SETVOL after its volume read, so the list shows two reads but
// one set. Its failure still decides the status, though LINE and START succeed after it.
TEST_F(SetvolTest, QuietSendsTheSameAndLeavesTheMessageAlone) {
  run({"/q", "SETVOL", "MUSIC", "abc", "SETVOL", "LINE", "300,20", "START"});
  EXPECT_EQ(fake::output, "");
  EXPECT_EQ(commands(),
            (std::vector<uint16_t>{AUX_GET_VOLUME, AUX_GET_VOLUME, AUX_SET_VOLUME, AUX_START}));
  ASSERT_EQ(calls_of(AUX_SET_VOLUME).size(), 1u);
  EXPECT_EQ(calls_of(AUX_SET_VOLUME)[0].in.dx, 0x2C14);
  // The last word the scanner copied; neither the report of SETVOL nor that of START.
  EXPECT_STREQ(msg_buf, "20");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace mixtest
