// Completing a music file's name and telling its type from its first four bytes.
#include <cstring>

#include "music_fixture.h"

namespace music_test {
namespace {

using MusicFileTest = MusicTest;

// One name to complete, the files that exist, and the outcome. `completed` is what the buffer must
// hold afterwards, also when nothing was found.
struct ResolveCase {
  const char* name;
  const char* given;
  std::vector<std::string> present;  // files on the disk
  int found;
  const char* completed;
  std::vector<std::string> tried;  // in order
};

// A name without an extension is tried as .MID, .SQX and with a bare dot, stopping at the first
// file that opens; after a complete miss the buffer keeps the last try, "TUNE.". A name with an
// extension is tried once, unchanged. Only a dot behind the last separator counts, so "A.B\TUNE"
// is completed, but "../SONGS/TUNE" is not where "/" is no separator.
const ResolveCase resolve_cases[] = {
    {"both extensions present", "TUNE", {"TUNE.MID", "TUNE.SQX"}, 1, "TUNE.MID", {"TUNE.MID"}},
    {"only SQX present", "TUNE", {"TUNE.SQX"}, 1, "TUNE.SQX", {"TUNE.MID", "TUNE.SQX"}},
    {"only the bare name present",
     "TUNE",
     {"TUNE."},
     1,
     "TUNE.",
     {"TUNE.MID", "TUNE.SQX", "TUNE."}},
    {"nothing present", "TUNE", {}, 0, "TUNE.", {"TUNE.MID", "TUNE.SQX", "TUNE."}},
    {"own extension present",
     "TUNE.XYZ",
     {"TUNE.XYZ", "TUNE.XYZ.MID"},
     1,
     "TUNE.XYZ",
     {"TUNE.XYZ"}},
    {"own extension absent", "TUNE.XYZ", {"TUNE.MID"}, 0, "TUNE.XYZ", {"TUNE.XYZ"}},
    {"dots in the directory part",
     "..\\SONGS\\TUNE",
     {"..\\SONGS\\TUNE.SQX"},
     1,
     "..\\SONGS\\TUNE.SQX",
     {"..\\SONGS\\TUNE.MID", "..\\SONGS\\TUNE.SQX"}},
    {"on DOS a slash separates nothing",
     "../SONGS/TUNE",
     {},
     0,
     "../SONGS/TUNE",
     {"../SONGS/TUNE"}},
    {"extension in the directory only",
     "A.B\\TUNE",
     {"A.B\\TUNE.MID"},
     1,
     "A.B\\TUNE.MID",
     {"A.B\\TUNE.MID"}},
    {"drive colon separates nothing", "C:TUNE", {"C:TUNE.MID"}, 1, "C:TUNE.MID", {"C:TUNE.MID"}},
    {"trailing dot is an extension", "TUNE.", {"TUNE.MID"}, 0, "TUNE.", {"TUNE."}},
};

// Puts the case's files on the disk, completes its name and checks the outcome.
void expect_resolved(const ResolveCase& c) {
  // The content is the same for .SQX files too, since completing a name depends only on whether
  // the file opens.
  for (const std::string& file : c.present) {
    fake::files[file] = "MThd";
  }
  // The name is completed in place, so the literal is copied into a writable buffer with room to
  // grow.
  char name[OPTION_TEXT_SIZE];
  snprintf(name, sizeof name, "%s", c.given);
  EXPECT_EQ(resolve_music_file(name, sizeof name), c.found);
  EXPECT_STREQ(name, c.completed);
  // Failed attempts are recorded as well, so this checks the order and that the search stops at
  // the first hit.
  EXPECT_EQ(fake::opened, c.tried);
}

TEST_F(MusicFileTest, CompletesNamesInOrderMidSqxBareDot) {
  for (const ResolveCase& c : resolve_cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    expect_resolved(c);
  }
}

// Where the platform counts "/" as a separator (Linux), it ends the directory part as "\" does,
// so "./TUNE" and "../SONGS/TUNE" are completed; a dot behind the last "/" still counts.
TEST_F(MusicFileTest, SlashSeparatesWhereThePlatformSaysSo) {
  // In "..\A.B/TUNE" the last separator is the slash, so the dot in "A.B" belongs to the directory
  // and all three endings are tried.
  const ResolveCase cases[] = {
      {"dot folder", "./TUNE", {"./TUNE.SQX"}, 1, "./TUNE.SQX", {"./TUNE.MID", "./TUNE.SQX"}},
      {"parent folder",
       "../SONGS/TUNE",
       {"../SONGS/TUNE.MID"},
       1,
       "../SONGS/TUNE.MID",
       {"../SONGS/TUNE.MID"}},
      {"both separators",
       "..\\A.B/TUNE",
       {},
       0,
       "..\\A.B/TUNE.",
       {"..\\A.B/TUNE.MID", "..\\A.B/TUNE.SQX", "..\\A.B/TUNE."}},
      {"own extension", "../SONGS/TUNE.XYZ", {}, 0, "../SONGS/TUNE.XYZ", {"../SONGS/TUNE.XYZ"}},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::slash_separates = true;
    expect_resolved(c);
  }
}

// "TUNE.MID" and its zero byte need 9 bytes. With 8 the name is refused before a file is opened,
// although "TUNE." would still fit, and the buffer keeps "TUNE".
TEST_F(MusicFileTest, CompletionNeverWritesPastTheBuffer) {
  // A buffer of `size` bytes inside a larger one whose tail must stay untouched.
  const struct {
    const char* name;
    size_t size;
    int found;
    const char* completed;
  } cases[] = {
      {"exactly room for .MID", 9, 1, "TUNE.MID"},
      {"one byte short", 8, 0, "TUNE"},
      {"no room at all", 5, 0, "TUNE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::files["TUNE.MID"] = "MThd";
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    // Five bytes, to include the terminating zero.
    memcpy(buffer, "TUNE", 5);
    EXPECT_EQ(resolve_music_file(buffer, c.size), c.found);
    EXPECT_STREQ(buffer, c.completed);
    for (size_t i = c.size; i < sizeof buffer; i++) {
      // Ends the test at the first stray byte instead of reporting each one.
      ASSERT_EQ(buffer[i], '#') << "byte " << i << " written";
    }
    if (!c.found) {
      EXPECT_TRUE(fake::opened.empty()) << "a name that cannot be completed is refused";
    }
  }
}

// The four bytes are compared without regard to case, and a shorter file is of the other type.
TEST_F(MusicFileTest, TypeIsToldByContent) {
  const struct {
    const char* name;
    // Contents with a zero byte are built with an explicit length, because a plain literal would
    // end at the first zero and the row would test a shorter file.
    std::string contents;
    int16_t type;
  } cases[] = {
      {"SQX magic", std::string("SQXD\x01\x02", 6), MUSIC_TYPE_SQX},
      {"SQX magic exactly four bytes", "SQXD", MUSIC_TYPE_SQX},
      {"SQX magic in lower case", "sqxd", MUSIC_TYPE_SQX},
      {"SQX magic in mixed case", "SqXd", MUSIC_TYPE_SQX},
      {"MIDI magic", std::string("MThd\0\0\0\6", 8), MUSIC_TYPE_MIDI},
      {"MIDI magic in lower case", "mthd", MUSIC_TYPE_MIDI},
      {"MIDI magic in upper case", "MTHD", MUSIC_TYPE_MIDI},
      {"neither magic", "RIFF", MUSIC_TYPE_OTHER},
      {"three bytes", "SQX", MUSIC_TYPE_OTHER},
      {"empty file", "", MUSIC_TYPE_OTHER},
      {"zero byte inside", std::string("SQ\0D", 4), MUSIC_TYPE_OTHER},
      {"zero byte at the end", std::string("MTh\0", 4), MUSIC_TYPE_OTHER},
      {"magic not at the start", "xSQXD", MUSIC_TYPE_OTHER},
      {"one letter off", "SQXE", MUSIC_TYPE_OTHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The name ends in .MID in each row, also for SQX contents, which shows that the extension has
    // no say in the type.
    fake::files["SONG.MID"] = c.contents;
    EXPECT_EQ(detect_music_type("SONG.MID"), c.type);
    EXPECT_EQ(fake::opened, (std::vector<std::string>{"SONG.MID"}));
  }
}

// A missing file gives the same answer as unknown contents, so a caller cannot tell the two apart
// by the type.
TEST_F(MusicFileTest, FileThatWillNotOpenIsOther) {
  EXPECT_EQ(detect_music_type("GONE.MID"), MUSIC_TYPE_OTHER);
}

}  // namespace
}  // namespace music_test
