// GET: the queries it sends, the rows and columns its filter words pick, and its failures.
#include <string>
#include <vector>

#include "mixctl/mixer_model.h"

namespace mixtest {
namespace {

// Runs GET command lines against the scripted mixer and checks the printed text, the calls that
// reached the driver and the exit status. GET queries the sources first, then reads its filter
// words, then prints the picked rows and the closing END text. Refusing a query shows that order,
// because the words behind GET are then still unread. The tests start from the example sources,
// whose full rows the constants spell out.
class GetTest : public MixctlTest {
 protected:
  void SetUp() override {
    // The base SetUp assigns a new Mixer, so it must come first; in the other order it would wipe
    // the example levels.
    MixctlTest::SetUp();
    use_example_sources();
  }
};

const std::string MASTER_ROW = "Master - L:192 R:192 PAN:OFF FADE:OFF\n";
const std::string VOICE_ROW = "Voice  - L:128 R:128 PAN:ON  (64) FADE:OFF\n";
const std::string MUSIC_ROW = "Music  - L:150 R:100 PAN:OFF FADE:ON \n";
const std::string CD_ROW = "CD     - L:0   R:0   PAN:OFF FADE:OFF\n";
const std::string LINE_ROW = "Line   - L:64  R:64  PAN:OFF FADE:OFF\n";
const std::string MIC_ROW = "Mic    - V:5   \n";
const std::string END = "\b\n";

// Without a source word all six rows are picked, and without an effect word all columns. Rows and
// columns keep their own order whatever the word order, and a repeated word changes nothing. Mic
// has a volume alone, so PAN without VOLUME drops its row and just END is left. SETVOL is no
// filter word, so it ends the list and runs.
TEST_F(GetTest, FilterWordsPickRowsAndColumns) {
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"GET"}, MASTER_ROW + VOICE_ROW + MUSIC_ROW + CD_ROW + LINE_ROW + MIC_ROW + END},
      {{"get", "fade", "pan", "VOLUME"},
       MASTER_ROW + VOICE_ROW + MUSIC_ROW + CD_ROW + LINE_ROW + MIC_ROW + END},
      {{"GET", "MUSIC", "VOLUME"}, "Music  - L:150 R:100 \n" + END},
      {{"GET", "FADE"},
       "Master - FADE:OFF\nVoice  - FADE:OFF\nMusic  - FADE:ON \nCD     - FADE:OFF\n"
       "Line   - FADE:OFF\n" +
           END},
      {{"GET", "MIC"}, MIC_ROW + END},
      {{"GET", "MIC", "PAN"}, END},
      {{"GET", "VOLUME", "LINE"}, "Line   - L:64  R:64  \n" + END},
      {{"GET", "LINE", "VOLUME"}, "Line   - L:64  R:64  \n" + END},
      {{"GET", "PAN", "VOICE"}, "Voice  - PAN:ON  (64) \n" + END},
      {{"GET", "mic", "Master", "mic"}, MASTER_ROW + MIC_ROW + END},
      {{"GET", "CD", "PAN", "FADE"}, "CD     - PAN:OFF FADE:OFF\n" + END},
      {{"GET", "VOICE", "MASTER", "SETVOL", "MASTER", "100"},
       MASTER_ROW + VOICE_ROW + END + "MASTER volume set to: 100,100\n"},
      // Each GET lists only the sources that it names.
      {{"GET", "MASTER", "GET", "VOICE", "VOLUME"},
       MASTER_ROW + END + "Voice  - L:128 R:128 \n" + END},
      {{"GET", "MASTER", "GET"},
       MASTER_ROW + END + MASTER_ROW + VOICE_ROW + MUSIC_ROW + CD_ROW + LINE_ROW + MIC_ROW + END},
  };
  for (const Case& c : cases) {
    // Restores the levels between cases: SETVOL MASTER 100 leaves 0x6464 in the mixer, but the
    // next case expects Master at 192.
    SetUp();
    run(c.words);
    EXPECT_EQ(body(), c.output) << join(c.words);
    EXPECT_EQ(status, 0) << join(c.words);
  }
}

TEST_F(GetTest, ValuesAreShownAsNimbaGivesThem) {
  // Stereo levels are split into bytes, 255 and 0 here. Mic and the pan position are signed 16-bit
  // values: 0xFFFF is -1 and 0xFFF6 is 65526 - 65536 = -10.
  mixer.volume[0] = 0xFF00;
  mixer.volume[5] = 0xFFFF;
  mixer.state[3] = ACTION_PAN;
  mixer.pan[3] = 0xFFF6;
  mixer.state[4] = 7;  // neither fading nor panning
  run({"GET", "MASTER", "CD", "LINE", "MIC"});
  EXPECT_EQ(body(),
            "Master - L:255 R:0   PAN:OFF FADE:OFF\n"
            "CD     - L:0   R:0   PAN:ON  (-10) FADE:OFF\n" +
                LINE_ROW + "Mic    - V:-1  \n" + END);
}

// Filter words do not narrow the queries: GET MIC still asks about all six sources. The pan
// position is asked just for Voice, whose state is panning, and Mic is asked for no state, so 6 +
// 5 + 1 = 12 calls.
TEST_F(GetTest, QueriesEverySourceInOrder) {
  run({"GET", "MIC"});
  struct Expected {
    uint16_t function;
    uint16_t source;
  };
  const std::vector<Expected> expected = {
      {AUX_GET_VOLUME, 0},       {AUX_GET_ACTION_STATE, 0}, {AUX_GET_VOLUME, 1},
      {AUX_GET_ACTION_STATE, 1}, {AUX_GET_PAN_POSITION, 1}, {AUX_GET_VOLUME, 2},
      {AUX_GET_ACTION_STATE, 2}, {AUX_GET_VOLUME, 3},       {AUX_GET_ACTION_STATE, 3},
      {AUX_GET_VOLUME, 4},       {AUX_GET_ACTION_STATE, 4}, {AUX_GET_VOLUME, 5},
  };
  // Call 0 is the driver check, hence the offset of one. A wrong count stops the test before the
  // loop indexes past the end.
  ASSERT_EQ(fake::calls.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(fake::calls[i + 1].in.bx, expected[i].function) << "call " << i;
    EXPECT_EQ(fake::calls[i + 1].in.ax, expected[i].source) << "call " << i;
  }
  EXPECT_EQ(source_status[2].volume, 0x9664);
  EXPECT_EQ(source_status[2].fading, 1);
  EXPECT_EQ(source_status[1].panning, 1);
  EXPECT_EQ(source_status[1].pan_position, 64);
  EXPECT_EQ(source_status[5].selected, 1);
  EXPECT_EQ(source_status[0].selected, 0);
}

// GET stops at the refused query with its filter words unread, and the command loop meets them
// next: MASTER and VOLUME are bad commands, but PAN MUSIC is a valid one and runs. The pan query
// is the fifth call, after volume and state of Master and of Voice.
TEST_F(GetTest, RefusedQueryPrintsNoTableAndLeavesTheFilterWords) {
  struct Case {
    uint16_t function;
    size_t calls;  // made by GET, the refused one included
    std::vector<std::string> words;
    std::string output;
    std::vector<uint16_t> after;  // the calls of the commands that follow
  };
  const std::string busy = "Error 0501 - NIMBA driver: NIMBA currently busy\n";
  const std::vector<Case> cases = {
      {AUX_GET_VOLUME,
       1,
       {"GET", "MASTER", "VOLUME"},
       busy + "Error 0200 - Bad command: 'MASTER'\nError 0200 - Bad command: 'VOLUME'\n",
       {}},
      {AUX_GET_ACTION_STATE, 2, {"GET"}, busy, {}},
      {AUX_GET_PAN_POSITION,
       5,
       {"GET", "PAN", "MUSIC"},
       busy + "MUSIC PAN: FROM 0 TO 255, DURATION 0.50 sec, REPEAT 1, YOYO ON\n",
       {AUX_STOP, AUX_DEFINE_ACTION}},
  };
  for (const Case& c : cases) {
    SetUp();
    mixer.refuse[c.function] = 1;
    run(c.words);
    EXPECT_EQ(body(), c.output) << join(c.words);
    EXPECT_EQ(status, 2) << join(c.words);
    std::vector<uint16_t> all = commands();
    ASSERT_GE(all.size(), c.calls) << join(c.words);
    EXPECT_EQ(all[c.calls - 1], c.function) << join(c.words);
    EXPECT_EQ(std::vector<uint16_t>(all.begin() + c.calls, all.end()), c.after) << join(c.words);
  }
}

// The /q ends the filter list, so MASTER reaches the command loop and fails there, visible just in
// the status. The whole output is compared because body() expects a banner, which quiet mode
// leaves out.
TEST_F(GetTest, QuietMakesTheSameCallsAndReadsTheSameWords) {
  run({"GET", "FADE", "/q", "MASTER"});
  EXPECT_EQ(fake::output, "");
  // FADE was read as a filter word, not run as a command; MASTER fails as a command.
  EXPECT_EQ(commands().size(), 12u);
  EXPECT_TRUE(calls_of(AUX_DEFINE_ACTION).empty());
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace mixtest
