// STOP, PAUSE and CONTINUE on the side the active music picks; WAIT for an FM marker.
#include "music_fixture.h"

namespace music_test {
namespace {

using Steps = std::vector<std::string>;
// Checks which side of the driver the transport options reach and when a wait ends. The mask read
// at start-up picks the side, and a stop reads it again, so it can change what the next word in
// the same run may do. The wait tests script the driver's status answers and the key presses, and
// tie them together through the count of polls made so far. That makes a key arrive at an exact
// point of the loop without real time passing.
const uint16_t BOTH = MASK_FM | MASK_MIDI;

// MIDI wins when both sides are active, and FM is taken when neither is. A value behind the colon
// changes nothing.
TEST_F(MusicTest, TransportActsOnTheActiveSide) {
  const struct {
    const char* word;
    uint16_t active;
    Steps steps;
  } cases[] = {
      {"/STOP", 0, Steps{"FM_STOP", "GET_ACTIVE_MUSIC"}},
      {"/STOP", MASK_FM, Steps{"FM_STOP", "GET_ACTIVE_MUSIC"}},
      {"/STOP", MASK_MIDI, Steps{"MIDI_STOP", "GET_ACTIVE_MUSIC"}},
      {"/STOP", BOTH, Steps{"MIDI_STOP", "GET_ACTIVE_MUSIC"}},
      {"/STOP:NOW", BOTH, Steps{"MIDI_STOP", "GET_ACTIVE_MUSIC"}},
      {"/PAUSE", 0, Steps{"FM_PAUSE"}},
      {"/PAUSE", MASK_FM, Steps{"FM_PAUSE"}},
      {"/PAUSE", MASK_MIDI, Steps{"MIDI_PAUSE"}},
      {"/PAUSE", BOTH, Steps{"MIDI_PAUSE"}},
      {"/CONTINUE", 0, Steps{"FM_CONTINUE"}},
      {"/CONTINUE", MASK_FM, Steps{"FM_CONTINUE"}},
      {"/CONTINUE", MASK_MIDI, Steps{"MIDI_CONTINUE"}},
      {"/CONTINUE:X", BOTH, Steps{"MIDI_CONTINUE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " with active mask " + std::to_string(c.active));
    SetUp();
    nimba.active = {c.active};
    EXPECT_EQ(run({"/DEBUG", c.word}), 0);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(fake::output, "");
  }
}

// Each queue holds a second mask that would change the outcome if it were read. After /PAUSE the 0
// stays unread, so /WAIT:3 still finds FM active; after /STOP it is read, and the same wait gives
// M1010.
TEST_F(MusicTest, OnlyStopReadsTheActiveMaskAgain) {
  const struct {
    const char* name;
    std::deque<uint16_t> active;  // at start-up, then after a stop
    std::vector<std::string> words;
    Steps steps;
    const char* output;
  } cases[] = {
      {"stop ends the FM music before the wait",
       {MASK_FM, 0},
       {"/DEBUG", "/STOP", "/WAIT:3"},
       Steps{"FM_STOP", "GET_ACTIVE_MUSIC"},
       "Error M1010: Music process not active.\n"},
      {"paused music still counts as active",
       {MASK_FM, 0},
       {"/DEBUG", "/PAUSE", "/WAIT:3"},
       Steps{"FM_PAUSE", "FM_STATUS"},
       ""},
      {"continue leaves the mask too",
       {MASK_FM, MASK_MIDI},
       {"/DEBUG", "/CONTINUE", "/TEMPO:0"},
       Steps{"FM_CONTINUE", "GET_FM_ENTRY", "GET_MUSIC_BUFFER 0"},
       ""},
      {"the refreshed mask decides the next word",
       {BOTH, MASK_FM},
       {"/DEBUG", "/STOP", "/MIDIFMT:GEN"},
       Steps{"MIDI_STOP", "GET_ACTIVE_MUSIC"},
       "Error M1006: Command not allowed for FM music.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    nimba.active = c.active;
    // The first status equals the marker of /WAIT:3, so a wait that is let through ends after a
    // single poll.
    nimba.status = {3};
    run(c.words);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(fake::output, c.output);
  }
}

// A key pressed before the wait (poll 0) or during poll `poll` (counted from 1), before that
// poll's key check.
struct Press {
  int poll;
  int key;
};

struct WaitCase {
  const char* name;
  // The text behind "/WAIT:". It is reduced to 16 bits: 65539 - 65536 and -65533 + 65536 both give
  // marker 3.
  const char* value;
  std::deque<uint16_t> status;  // answers of FM_STATUS; the last one repeats
  std::vector<Press> presses;
  int polls;         // FM_STATUS calls made
  size_t keys_left;  // keys never read
};

const int ESC = 27;

// The status is looked at before the keyboard, and a match, a 0 or ESC ends the loop. The match
// must be exact: 0x0103 shares its low byte with marker 3 but goes on, and a marker already passed
// leaves the wait running until the music ends.
const WaitCase wait_cases[] = {
    {"marker reached", "3", {1, 2, 3, 4}, {}, 3, 0},
    {"marker cut to 16 bits", "65539", {1, 2, 3, 0}, {}, 3, 0},
    {"negative marker cut to 16 bits", "-65533", {1, 3, 0}, {}, 2, 0},
    {"marker -1 is status 0xFFFF", "-1", {5, 0xFFFF, 0}, {}, 2, 0},
    {"marker compared in all 16 bits", "3", {0x0103, 0xFF03, 3}, {}, 3, 0},
    {"music stops before the marker", "7", {1, 2, 0, 7}, {}, 3, 0},
    {"empty marker waits for the end", "", {4, 4, 4, 0}, {}, 4, 0},
    {"marker 0 waits for the end", "0", {9, 0}, {}, 2, 0},
    {"X5 gives marker 0", "X5", {5, 5, 0}, {}, 3, 0},
    {"passed marker does not end it", "2", {3, 4, 0}, {}, 3, 0},
    {"ESC ends the wait", "9", {1}, {{3, ESC}}, 3, 0},
    {"other keys are read and lost", "9", {1}, {{1, 'a'}, {2, ' '}, {4, ESC}}, 4, 0},
    {"one key per poll", "9", {1}, {{0, 'a'}, {0, 'b'}, {0, ESC}}, 3, 0},
    {"key waiting at the marker stays", "2", {2}, {{0, ESC}}, 1, 1},
};

TEST_F(MusicTest, WaitEndsOnMarkerEndOfMusicOrEsc) {
  for (const WaitCase& c : wait_cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    nimba.active = {MASK_FM};
    nimba.status = c.status;
    auto press = [&](int poll) {
      for (const Press& p : c.presses) {
        if (p.poll == poll) {
          fake::keys.push_back(p.key);
        }
      }
    };
    // Keys for poll 0 are queued before the run, so they are already waiting at the first key
    // check.
    press(0);
    // The hook runs after the status call of the same round, so nimba.polls already counts it: a
    // press for poll 3 is seen in round 3 and ends the wait with 3 polls.
    fake::on_key_check = [&]() { press(nimba.polls); };
    EXPECT_EQ(run({"/DEBUG", "/WAIT:" + std::string(c.value)}), 0);
    EXPECT_EQ(nimba.polls, c.polls);
    // One key is taken per round, and none in the round whose status ends the wait, so an ESC
    // pressed by then stays in the queue.
    EXPECT_EQ(fake::keys.size(), c.keys_left);
    EXPECT_EQ(fake::output, "");
  }
}

TEST_F(MusicTest, WaitPollsStatusAndKeyboardBackToBack) {
  nimba.active = {MASK_FM};
  nimba.status = {1, 1, 1, 0};
  int polls_at_check[3] = {0, 0, 0};
  fake::on_key_check = [&]() {
    // key_checks already counts the current check, hence the - 1. The bound keeps extra checks
    // from writing past the array, and the count below then reports them.
    if (fake::key_checks <= 3) {
      polls_at_check[fake::key_checks - 1] = nimba.polls;
    }
  };
  run({"/WAIT:5"});
  // Four statuses are read, 1, 1, 1 and 0, and the last one ends the loop before its key check.
  EXPECT_EQ(fake::key_checks, 3) << "no key check after the status that ends the wait";
  EXPECT_EQ(polls_at_check[0], 1);
  EXPECT_EQ(polls_at_check[1], 2);
  EXPECT_EQ(polls_at_check[2], 3);
}

TEST_F(MusicTest, WaitWithoutFmMusicReportsAndCallsNothing) {
  EXPECT_EQ(run({"/DEBUG", "/WAIT:3"}), 2);
  EXPECT_EQ(fake::output, "Error M1010: Music process not active.\n");
  EXPECT_TRUE(steps().empty());

  // MIDI music alone never lets WAIT through the dispatcher; the handler checks all the same.
  fake::output.clear();
  // Both records are emptied so that what is found below comes from the direct call and not from
  // the run above.
  nimba.log.clear();
  direct(MASK_MIDI);
  // Called without the dispatcher, whose own check would otherwise hide a missing one in the
  // handler.
  opt_wait(value_text("3"));
  EXPECT_EQ(fake::output, "Error M1010: Music process not active.\n");
  EXPECT_TRUE(nimba.log.empty());
}

}  // namespace
}  // namespace music_test
