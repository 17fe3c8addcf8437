// FADE and PAN: the blocks they define, their call order, summaries and failures.
#include <string>
#include <vector>

#include "mixctl/mixer_model.h"

namespace mixtest {
namespace {

// An ActionBlock's words in order: type, source, yoyo, duration, repeat, begin, end.
std::vector<uint16_t> words_of(const ActionBlock& block) {
  return {block.type,   block.source, block.yoyo, block.duration,
          block.repeat, block.begin,  block.end};
}

class FadePanTest : public MixctlTest {
 protected:
  void SetUp() override {
    // The base class goes first, so the levels below are put on a fresh fixture. The tests call
    // SetUp again for each case and reach this override, which restores both volumes.
    MixctlTest::SetUp();
    // A volume word holds the left level in its high byte and the right in its low byte: 0x20 is
    // 32 and 0x30 is 48.
    mixer.volume[1] = 0x2030;  // Voice: left 32, right 48
    mixer.volume[2] = 0x965A;  // Music: left 150, right 90
  }

  // The one block defined by the run, checked to be handed over by far address.
  std::vector<uint16_t> defined_block(const ActionBlock& held) {
    // ASSERT macros cannot be used in a function that returns a value. This check lets the
    // function go on, so the empty case is caught separately before element 0 is used.
    EXPECT_EQ(mixer.defined.size(), 1u);
    if (mixer.defined.empty()) {
      return {};
    }
    EXPECT_EQ(mixer.defined[0].segment, plat_data_segment());
    // An object keeps its offset when handed over again, so asking for the address of `held` here
    // gives the one the program must have passed.
    EXPECT_EQ(mixer.defined[0].offset, plat_near_address(&held, sizeof held));
    EXPECT_EQ(fake::near_size(mixer.defined[0].offset), sizeof(ActionBlock));
    return words_of(mixer.defined[0].block);
  }
};

TEST_F(FadePanTest, PanDefinitions) {
  struct Case {
    std::vector<std::string> words;
    std::vector<uint16_t> block;
    std::string summary;
  };
  // The first case shows the defaults: yoyo on, 500 ms, one repeat, from 0 to 255. Numbers are
  // kept as 16-bit words, so -20 is stored as 0xFFEC. The summary shows positions and the repeat
  // count as signed, 0xFFFF giving -1, but the duration as unsigned: -150 is 0xFF6A, or 65386 ms.
  // Seconds are cut to hundredths, not rounded, so 65386 ms shows as 65.38 and 5 ms as 0.00.
  const std::vector<Case> cases = {
      {{"PAN", "VOICE"},
       {2, 1, 1, 500, 1, 0, 255},
       "VOICE PAN: FROM 0 TO 255, DURATION 0.50 sec, REPEAT 1, YOYO ON"},
      {{"pan", "cd", "endpos", "128", "duration", "750", "yoyo", "off"},
       {2, 3, 0, 750, 1, 0, 128},
       "CD PAN: FROM 0 TO 128, DURATION 0.75 sec, REPEAT 1, YOYO OFF"},
      {{"PAN", "MUSIC", "REPEAT", "2", "REPEAT", "5"},
       {2, 2, 1, 500, 5, 0, 255},
       "MUSIC PAN: FROM 0 TO 255, DURATION 0.50 sec, REPEAT 5, YOYO ON"},
      {{"PAN", "MASTER", "BEGINPOS", "-20", "ENDPOS", "0x7fff", "DURATION", "5", "YOYO", "On"},
       {2, 0, 1, 5, 1, 0xFFEC, 0x7FFF},
       "MASTER PAN: FROM -20 TO 32767, DURATION 0.00 sec, REPEAT 1, YOYO ON"},
      {{"PAN", "LINE", "DURATION", "12345", "REPEAT", "0FFFFH"},
       {2, 4, 1, 12345, 0xFFFF, 0, 255},
       "LINE PAN: FROM 0 TO 255, DURATION 12.34 sec, REPEAT -1, YOYO ON"},
      // NIMBA gets the word as read and runs it as an unsigned 16-bit number of milliseconds;
      // the summary shows that number.
      {{"PAN", "VOICE", "DURATION", "60000"},
       {2, 1, 1, 60000, 1, 0, 255},
       "VOICE PAN: FROM 0 TO 255, DURATION 60.00 sec, REPEAT 1, YOYO ON"},
      {{"PAN", "VOICE", "DURATION", "-150"},
       {2, 1, 1, 0xFF6A, 1, 0, 255},
       "VOICE PAN: FROM 0 TO 255, DURATION 65.38 sec, REPEAT 1, YOYO ON"},
      {{"PAN", "VOICE", "DURATION", "32768"},
       {2, 1, 1, 0x8000, 1, 0, 255},
       "VOICE PAN: FROM 0 TO 255, DURATION 32.76 sec, REPEAT 1, YOYO ON"},
      {{"PAN", "VOICE", "DURATION", "0xFFFF"},
       {2, 1, 1, 0xFFFF, 1, 0, 255},
       "VOICE PAN: FROM 0 TO 255, DURATION 65.53 sec, REPEAT 1, YOYO ON"},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(body(), c.summary + "\n") << join(c.words);
    EXPECT_EQ(defined_block(pan_block), c.block) << join(c.words);
    ASSERT_EQ(commands(), (std::vector<uint16_t>{AUX_STOP, AUX_DEFINE_ACTION})) << join(c.words);
    // Word 1 of the block is the source, so the stop must be for the same source that the new pan
    // is defined on.
    EXPECT_EQ(fake::calls[1].in.ax, c.block[1]) << "AUX_STOP's source, " << join(c.words);
    EXPECT_EQ(status, 0) << join(c.words);
  }
}

TEST_F(FadePanTest, FadeDefinitions) {
  struct Case {
    std::vector<std::string> words;
    uint16_t source;
    uint16_t begin_volume;  // DX of AUX_SET_VOLUME
    // The begin word stays 0 for a fade, because the starting level goes to the driver through
    // AUX_SET_VOLUME instead. The end word packs left and right like a volume.
    std::vector<uint16_t> block;
    std::string summary;
  };
  // One number sets both sides. A side left out of BEGINVOL keeps the source's present level, and
  // a side left out of ENDVOL takes the begin level: from 150,90 the end ",40" gives 150,40, or
  // 0x9628. Levels keep their low 8 bits, so 300 becomes 44. In the voice case ",300" makes the
  // begin level 32,44, and "7," then ends at 7,44: the right side comes from the begin level, not
  // from the earlier "1,2".
  const std::vector<Case> cases = {
      {{"FADE", "MUSIC"},
       2,
       0x965A,
       {1, 2, 1, 500, 1, 0, 0xFFFF},
       "MUSIC FADE: FROM 150,90 TO 255,255, DURATION 0.50 sec, REPEAT 1, YOYO ON"},
      {{"FADE", "MUSIC", "ENDVOL", "0", "REPEAT", "3"},
       2,
       0x965A,
       {1, 2, 1, 500, 3, 0, 0x0000},
       "MUSIC FADE: FROM 150,90 TO 0,0, DURATION 0.50 sec, REPEAT 3, YOYO ON"},
      {{"FADE", "MUSIC", "ENDVOL", ",40"},
       2,
       0x965A,
       {1, 2, 1, 500, 1, 0, 0x9628},
       "MUSIC FADE: FROM 150,90 TO 150,40, DURATION 0.50 sec, REPEAT 1, YOYO ON"},
      {{"FADE", "MUSIC", "BEGINVOL", "10", "ENDVOL", "200,"},
       2,
       0x0A0A,
       {1, 2, 1, 500, 1, 0, 0xC80A},
       "MUSIC FADE: FROM 10,10 TO 200,10, DURATION 0.50 sec, REPEAT 1, YOYO ON"},
      {{"FADE", "MUSIC", "ENDVOL", "300"},
       2,
       0x965A,
       {1, 2, 1, 500, 1, 0, 0x2C2C},
       "MUSIC FADE: FROM 150,90 TO 44,44, DURATION 0.50 sec, REPEAT 1, YOYO ON"},
      // A later BeginVol does not bring back an earlier end level.
      {{"fade", "voice", "endvol", "1,2", "beginvol", ",300", "endvol", "7,"},
       1,
       0x202C,
       {1, 1, 1, 500, 1, 0, 0x072C},
       "VOICE FADE: FROM 32,44 TO 7,44, DURATION 0.50 sec, REPEAT 1, YOYO ON"},
      {{"FADE", "CD", "YOYO", "OFF", "DURATION", "2000", "BEGINVOL", "1,2"},
       3,
       0x0102,
       {1, 3, 0, 2000, 1, 0, 0xFFFF},
       "CD FADE: FROM 1,2 TO 255,255, DURATION 2.00 sec, REPEAT 1, YOYO OFF"},
      {{"FADE", "MASTER", "DURATION", "60000"},
       0,
       0x0000,
       {1, 0, 1, 60000, 1, 0, 0xFFFF},
       "MASTER FADE: FROM 0,0 TO 255,255, DURATION 60.00 sec, REPEAT 1, YOYO ON"},
      {{"FADE", "MASTER", "DURATION", "-1500"},
       0,
       0x0000,
       {1, 0, 1, 0xFA24, 1, 0, 0xFFFF},
       "MASTER FADE: FROM 0,0 TO 255,255, DURATION 64.03 sec, REPEAT 1, YOYO ON"},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(body(), c.summary + "\n") << join(c.words);
    EXPECT_EQ(defined_block(fade_block), c.block) << join(c.words);
    // The volume is read first because it supplies the default begin level. The begin level is
    // sent only after the keywords are read, since BEGINVOL may change it.
    ASSERT_EQ(commands(),
              (std::vector<uint16_t>{AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION}))
        << join(c.words);
    // Calls 1 to 3 are the volume read, the stop and the volume set, which carry the source in AX.
    // The definition after them is checked through its block instead.
    for (size_t i = 1; i <= 3; i++) {
      EXPECT_EQ(fake::calls[i].in.ax, c.source) << "call " << i << ", " << join(c.words);
    }
    EXPECT_EQ(fake::calls[3].in.dx, c.begin_volume) << join(c.words);
    EXPECT_EQ(status, 0) << join(c.words);
  }
}

TEST_F(FadePanTest, KeywordListEndsAtTheFirstOtherWord) {
  struct Case {
    std::vector<std::string> words;
    std::vector<uint16_t> calls;
    // The expected blocks in the order they are defined, one for each FADE or PAN in the words.
    std::vector<std::vector<uint16_t>> blocks;
  };
  // A word that is no keyword of the current FADE or PAN completes its definition and is then run
  // as a command. So the calls of the first definition all come before those of the second, and
  // options such as REPEAT 3 or DURATION 9 do not carry over.
  const std::vector<Case> cases = {
      {{"PAN", "MUSIC", "BEGINPOS", "10", "START"},
       {AUX_STOP, AUX_DEFINE_ACTION, AUX_START},
       {{2, 2, 1, 500, 1, 10, 255}}},
      {{"FADE", "MUSIC", "PAN", "VOICE"},
       {AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION, AUX_STOP, AUX_DEFINE_ACTION},
       {{1, 2, 1, 500, 1, 0, 0xFFFF}, {2, 1, 1, 500, 1, 0, 255}}},
      // A second FADE starts again from the defaults.
      {{"FADE", "MUSIC", "REPEAT", "3", "YOYO", "OFF", "ENDVOL", "1", "FADE", "VOICE"},
       {AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION, AUX_GET_VOLUME, AUX_STOP,
        AUX_SET_VOLUME, AUX_DEFINE_ACTION},
       {{1, 2, 0, 500, 3, 0, 0x0101}, {1, 1, 1, 500, 1, 0, 0xFFFF}}},
      {{"PAN", "MUSIC", "ENDPOS", "9", "DURATION", "9", "PAN", "CD"},
       {AUX_STOP, AUX_DEFINE_ACTION, AUX_STOP, AUX_DEFINE_ACTION},
       {{2, 2, 1, 9, 1, 0, 9}, {2, 3, 1, 500, 1, 0, 255}}},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(commands(), c.calls) << join(c.words);
    // A fatal check, because the loop below indexes mixer.defined by the expected count.
    ASSERT_EQ(mixer.defined.size(), c.blocks.size()) << join(c.words);
    for (size_t i = 0; i < c.blocks.size(); i++) {
      EXPECT_EQ(words_of(mixer.defined[i].block), c.blocks[i]) << i << ", " << join(c.words);
    }
    EXPECT_EQ(status, 0) << join(c.words);
  }
  SetUp();
  run({"FADE", "MUSIC", "ENDVOL", "0", "REPEAT", "3", "FADE", "VOICE"});
  // The last AUX_SET_VOLUME belongs to the second FADE. It must carry Voice's 0x2030, not Music's
  // 0x965A or the end level 0 given for Music.
  EXPECT_EQ(calls_of(AUX_SET_VOLUME).back().in.dx, 0x2030) << "the second source's own volume";
}

TEST_F(FadePanTest, Failures) {
  struct Case {
    std::vector<std::string> words;
    std::vector<uint16_t> calls;
    std::string output;
  };
  const std::string started = "Fading/panning action started\n";
  const std::string mic = "Error 0700 - Cannot fade or pan MIC source\n";
  const std::string end = "Error 0600 - Unexpected end-of-line\n";
  // A missing, unknown or MIC source fails before anything is sent. Once the source is accepted,
  // its running action is stopped before the keywords are read, so a bad or missing value leaves
  // AUX_STOP sent but nothing defined, and for FADE no volume set. The rejected word is used up
  // and the line goes on, which is why START still runs. For "a,b" the error names only the right
  // part, in capitals.
  const std::vector<Case> cases = {
      {{"PAN"}, {}, end},
      {{"FADE"}, {}, end},
      {{"PAN", "MIC", "START"}, {AUX_START}, mic + started},
      {{"FADE", "mic", "START"}, {AUX_START}, mic + started},
      {{"PAN", "BASS", "START"}, {AUX_START}, "Error 0400 - Bad keyword: 'BASS'\n" + started},
      {{"FADE", "MUSIC", "DURATION"}, {AUX_GET_VOLUME, AUX_STOP}, end},
      {{"PAN", "MUSIC", "ENDPOS"}, {AUX_STOP}, end},
      {{"FADE", "MUSIC", "YOYO"}, {AUX_GET_VOLUME, AUX_STOP}, end},
      {{"PAN", "MUSIC", "YOYO", "MAYBE", "START"},
       {AUX_STOP, AUX_START},
       "Error 0400 - Bad keyword: 'MAYBE'\n" + started},
      {{"PAN", "MUSIC", "REPEAT", "x", "START"},
       {AUX_STOP, AUX_START},
       "Error 0300 - Bad number: 'x'\n" + started},
      {{"FADE", "MUSIC", "ENDVOL", "abc", "START"},
       {AUX_GET_VOLUME, AUX_STOP, AUX_START},
       "Error 0300 - Bad number: 'abc'\n" + started},
      {{"FADE", "MUSIC", "BEGINVOL", "a,b", "START"},
       {AUX_GET_VOLUME, AUX_STOP, AUX_START},
       "Error 0300 - Bad number: 'B'\n" + started},
      {{"FADE", "MUSIC", "DURATION", "1", "REPEAT"}, {AUX_GET_VOLUME, AUX_STOP}, end},
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.words);
    EXPECT_EQ(body(), c.output) << join(c.words);
    EXPECT_EQ(commands(), c.calls) << join(c.words);
    EXPECT_TRUE(mixer.defined.empty()) << join(c.words);
    // The status stays 2 even where a later START succeeds.
    EXPECT_EQ(status, 2) << join(c.words);
  }
}

TEST_F(FadePanTest, RefusedDefinition) {
  struct Case {
    std::vector<std::string> words;
    std::vector<uint16_t> calls;
  };
  // The refusal comes at the last step, so a FADE has already set the begin level by then. START
  // is still carried out.
  const std::vector<Case> cases = {
      {{"PAN", "MUSIC", "START"}, {AUX_STOP, AUX_DEFINE_ACTION, AUX_START}},
      {{"FADE", "MUSIC", "START"},
       {AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME, AUX_DEFINE_ACTION, AUX_START}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Code 20 gives error 0520, and the error line takes the place of the summary.
    mixer.refuse[AUX_DEFINE_ACTION] = 20;
    run(c.words);
    EXPECT_EQ(body(),
              "Error 0520 - NIMBA driver: Couldn't start fade/pan\n"
              "Fading/panning action started\n")
        << join(c.words);
    EXPECT_EQ(commands(), c.calls) << join(c.words);
    EXPECT_EQ(status, 2) << join(c.words);
  }
}

TEST_F(FadePanTest, IgnoredRefusalsDoNotStopTheDefinition) {
  // Both calls are refused with different codes, yet neither gives an error line or changes the
  // status; only a refused AUX_DEFINE_ACTION fails the command.
  mixer.refuse[AUX_STOP] = 1;
  mixer.refuse[AUX_SET_VOLUME] = 19;
  run({"FADE", "MUSIC", "PAN", "VOICE"});
  EXPECT_EQ(body(),
            "MUSIC FADE: FROM 150,90 TO 255,255, DURATION 0.50 sec, REPEAT 1, YOYO ON\n"
            "VOICE PAN: FROM 0 TO 255, DURATION 0.50 sec, REPEAT 1, YOYO ON\n");
  EXPECT_EQ(mixer.defined.size(), 2u);
  EXPECT_EQ(status, 0);
}

TEST_F(FadePanTest, RefusedVolumeReadStillGivesTheBeginLevels) {
  // The refusal code is taken as the volume word. It is chosen so that its two bytes differ: 0x05
  // is 5 on the left and 0x13 is 19 on the right, which can be told from Music's 150,90.
  mixer.refuse[AUX_GET_VOLUME] = 0x0513;
  run({"FADE", "MUSIC"});
  EXPECT_EQ(body(), "MUSIC FADE: FROM 5,19 TO 255,255, DURATION 0.50 sec, REPEAT 1, YOYO ON\n");
  ASSERT_EQ(calls_of(AUX_SET_VOLUME).size(), 1u);
  EXPECT_EQ(calls_of(AUX_SET_VOLUME)[0].in.dx, 0x0513);
  EXPECT_EQ(status, 0);
}

TEST_F(FadePanTest, QuietMakesTheSameCalls) {
  // /q in the middle of the line also silences the FADE before it. "DURATION bad" fails after the
  // stop for CD has been sent, so the calls show a lone AUX_STOP before AUX_START and only the
  // Music block is defined.
  run({"FADE", "MUSIC", "ENDVOL", "0", "/q", "PAN", "CD", "DURATION", "bad", "START"});
  EXPECT_EQ(fake::output, "");
  EXPECT_EQ(commands(), (std::vector<uint16_t>{AUX_GET_VOLUME, AUX_STOP, AUX_SET_VOLUME,
                                               AUX_DEFINE_ACTION, AUX_STOP, AUX_START}));
  ASSERT_EQ(mixer.defined.size(), 1u);
  EXPECT_EQ(words_of(mixer.defined[0].block), (std::vector<uint16_t>{1, 2, 1, 500, 1, 0, 0}));
  // The error is not printed, but the word it rejected is still left in msg_buf.
  EXPECT_STREQ(msg_buf, "bad");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace mixtest
