// START, STOP, PAUSE and CONTINUE: what each sends, reports and leaves for the next command.
#include <string>
#include <vector>

#include "mixctl/mixer_model.h"

namespace mixtest {
namespace {

using ActionTest = MixctlTest;

// STOP with a source first asks for the source's action state and sends AUX_STOP only when the
// answer is a fade or a pan. The answer also picks the word in the message.
TEST_F(ActionTest, StopWithASourceNamesItsEffect) {
  struct Case {
    std::vector<std::string> words;
    uint16_t source;
    uint16_t state;
    std::string output;
    bool stopped;  // AUX_STOP sent for the source
  };
  const std::string not_active = "Error 0800 - Source currently not fading/panning\n";
  const std::vector<Case> cases = {
      {{"STOP", "MUSIC"}, 2, ACTION_FADE, "MUSIC FADE stopped\n", true},
      {{"STOP", "MUSIC"}, 2, ACTION_PAN, "MUSIC PAN stopped\n", true},
      {{"STOP", "MUSIC"}, 2, ACTION_IDLE, not_active, false},
      {{"stop", "voice"}, 1, ACTION_PAN, "VOICE PAN stopped\n", true},
      {{"Stop", "master"}, 0, ACTION_FADE, "MASTER FADE stopped\n", true},
      {{"STOP", "MIC"}, 5, ACTION_FADE, "MIC FADE stopped\n", true},
      {{"STOP", "MIC"}, 5, ACTION_IDLE, not_active, false},
      // Answers outside 0 to 2 name no effect and count as not active.
      {{"STOP", "LINE"}, 4, 3, not_active, false},
      {{"STOP", "CD"}, 3, 0xFFFF, not_active, false},
  };
  for (const Case& c : cases) {
    // GoogleTest calls SetUp once per test, not once per table row, so the loop calls it again to
    // keep calls, output and state of one case out of the next.
    SetUp();
    mixer.state[c.source] = c.state;
    run(c.words);
    EXPECT_EQ(body(), c.output) << join(c.words) << " in state " << c.state;
    std::vector<uint16_t> expected = {AUX_GET_ACTION_STATE};
    if (c.stopped) {
      expected.push_back(AUX_STOP);
    }
    ASSERT_EQ(commands(), expected) << join(c.words) << " in state " << c.state;
    // The commands start at index 1: fake::calls holds one earlier call that commands() leaves
    // out, so a bare STOP gives two calls but one command. Both the state query and AUX_STOP must
    // name the source in AX.
    for (size_t i = 1; i < fake::calls.size(); i++) {
      EXPECT_EQ(fake::calls[i].in.ax, c.source) << join(c.words);
    }
    EXPECT_EQ(status, c.stopped ? 0 : 2) << join(c.words);
  }
}

TEST_F(ActionTest, CommandsWithoutASourceWord) {
  const std::string all = "All fading/panning stopped\n";
  // A word that is not a source ends STOP, which then stops everything, and the word is run as the
  // next command. PAUSE and START take no source at all, so in "PAUSE MUSIC" the pause is sent and
  // MUSIC is then a bad command, giving status 2. "STOP FADE MUSIC" sends AUX_STOP twice: once for
  // STOP and once as part of FADE.
  const std::vector<RunCase> cases = {
      {{"START"}, {AUX_START}, "Fading/panning action started\n", 0},
      {{"PAUSE"}, {AUX_PAUSE}, "Fading/Panning paused\n", 0},
      {{"CONTINUE"}, {AUX_CONTINUE}, "Fading/Panning resumed\n", 0},
      {{"STOP"}, {AUX_STOP}, all, 0},
      {{"STOP", "START"}, {AUX_STOP, AUX_START}, all + "Fading/panning action started\n", 0},
      {{"STOP", "FADE", "MUSIC"},
       {AUX_STOP, AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION},
       all + "MUSIC FADE: FROM 0,0 TO 255,255, DURATION 0.50 sec, REPEAT 1, YOYO ON\n",
       0},
      {{"PAUSE", "MUSIC"},
       {AUX_PAUSE},
       "Fading/Panning paused\nError 0200 - Bad command: 'MUSIC'\n",
       2},
      {{"START", "VOICE"},
       {AUX_START},
       "Fading/panning action started\nError 0200 - Bad command: 'VOICE'\n",
       2},
      {{"FADE", "MUSIC", "ENDVOL", "0", "START"},
       {AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION, AUX_START},
       "MUSIC FADE: FROM 0,0 TO 0,0, DURATION 0.50 sec, REPEAT 1, YOYO ON\n"
       "Fading/panning action started\n",
       0},
  };
  check_runs(cases);
  // The table compares command numbers, not registers, so a further run checks that a bare STOP
  // passes ALL_SOURCES in AX.
  SetUp();
  run({"STOP"});
  ASSERT_EQ(fake::calls.size(), 2u);
  EXPECT_EQ(fake::calls[1].in.ax, ALL_SOURCES);
}

TEST_F(ActionTest, RefusalsAreDriverErrors) {
  struct Case {
    std::vector<std::string> words;
    uint16_t refused;
    std::vector<uint16_t> calls;
  };
  const std::vector<Case> cases = {
      {{"START"}, AUX_START, {AUX_START}},
      {{"PAUSE"}, AUX_PAUSE, {AUX_PAUSE}},
      {{"CONTINUE"}, AUX_CONTINUE, {AUX_CONTINUE}},
      {{"STOP"}, AUX_STOP, {AUX_STOP}},
      {{"STOP", "MUSIC"}, AUX_STOP, {AUX_GET_ACTION_STATE, AUX_STOP}},
      {{"STOP", "MUSIC"}, AUX_GET_ACTION_STATE, {AUX_GET_ACTION_STATE}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Music has to be fading, or "STOP MUSIC" would end at the state query and never reach the
    // AUX_STOP to be refused.
    mixer.state[2] = ACTION_FADE;
    // The code supplies the last two digits of the error number, 22 giving 0522, and the text goes
    // with the code: START, CONTINUE and STOP report the same line as PAUSE. A refused state query
    // also keeps AUX_STOP from being sent.
    mixer.refuse[c.refused] = 22;
    run(c.words);
    EXPECT_EQ(body(), "Error 0522 - NIMBA driver: Couldn't pause fade/pan\n") << join(c.words);
    EXPECT_EQ(commands(), c.calls) << join(c.words);
    EXPECT_EQ(status, 2) << join(c.words);
  }
}

TEST_F(ActionTest, QuietMakesTheSameCallsAndLeavesTheMessageAlone) {
  mixer.state[2] = ACTION_PAN;
  // /q stands last and still silences the commands before it. The second STOP has no source after
  // it, so it sends AUX_STOP without a state query.
  run({"STOP", "MUSIC", "START", "PAUSE", "CONTINUE", "STOP", "/q"});
  EXPECT_EQ(fake::output, "");
  EXPECT_EQ(commands(), (std::vector<uint16_t>{AUX_GET_ACTION_STATE, AUX_STOP, AUX_START, AUX_PAUSE,
                                               AUX_CONTINUE, AUX_STOP}));
  EXPECT_STREQ(msg_buf, "");
  EXPECT_EQ(status, 0);

  // The fresh fixture drops the pan set above, so "STOP MUSIC" now fails. With /q the failure
  // shows in the status alone.
  SetUp();
  run({"/q", "START", "STOP", "MUSIC"});
  EXPECT_STREQ(msg_buf, "") << "written only by the do-nothing command";
  EXPECT_EQ(status, 2) << "Music is idle";
}

}  // namespace
}  // namespace mixtest
