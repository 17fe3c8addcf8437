// MIDIFMT: a format chosen by the first three letters of its name.
#include "music_fixture.h"

namespace music_test {
namespace {

using Steps = std::vector<std::string>;

// Letters after the third are not compared, so GENX and Extra are accepted. Lower case works
// because the whole word is upper-cased before the option runs.
TEST_F(MusicTest, MidiFormatMatchesTheFirstThreeLetters) {
  const struct {
    const char* word;
    Steps steps;
  } cases[] = {
      {"/MIDIFMT:GEN", Steps{"MIDI_SET_FORMAT 0"}},
      {"/MIDIFMT:GENERAL", Steps{"MIDI_SET_FORMAT 0"}},
      {"/MIDIFMT:GENX", Steps{"MIDI_SET_FORMAT 0"}},
      {"/midifmt:bas", Steps{"MIDI_SET_FORMAT 1"}},
      {"/MIDIFMT:BASIC", Steps{"MIDI_SET_FORMAT 1"}},
      {"/MIDIFMT:EXT", Steps{"MIDI_SET_FORMAT 2"}},
      {"/MIDIFMT:EXTENDED", Steps{"MIDI_SET_FORMAT 2"}},
      {"/MIDIFMT:Extra", Steps{"MIDI_SET_FORMAT 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    SetUp();
    EXPECT_EQ(run({"/DEBUG", c.word}), 0);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(fake::output, "");
  }
}

// Fewer than three letters never match, and a missing value is treated like a wrong one. Blanks
// are not skipped as they are for numbers: " GEN" is compared as " GE". The error comes before the
// driver is called, so the format in use stays as it was.
TEST_F(MusicTest, MidiFormatThatMatchesNothingSendsNothing) {
  const char* words[] = {
      "/MIDIFMT:GE", "/MIDIFMT", "/MIDIFMT:", "/MIDIFMT:XYZ", "/MIDIFMT:G EN", "/MIDIFMT: GEN"};
  for (const char* word : words) {
    SCOPED_TRACE(word);
    SetUp();
    EXPECT_EQ(run({"/DEBUG", word}), 2);
    EXPECT_TRUE(steps().empty());
    EXPECT_EQ(fake::output, "Error M1007: Bad MIDI format specified.\n");
  }
}

}  // namespace
}  // namespace music_test
