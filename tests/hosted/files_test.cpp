// DOS-style file names on a file system where case matters.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosted.h"
#include "platform.h"
#include "support/temp_folder.h"

namespace {

// A tree of files in a fresh folder, which is the working directory during each test.
class DosNames : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // Kept before the chdir, since TearDown needs it to go back.
    previous_ = here;
    ASSERT_EQ(chdir(root_.path().c_str()), 0);

    // Parents come before their subfolders, because mkdir makes only the last part of a path.
    for (const char* folder : {"Songs", "Songs/sub", "exact", "kinds", "kinds/DATA"}) {
      ASSERT_EQ(mkdir(folder, 0755), 0) << folder;
    }
    // Several names differ only in letter case, so these files need a file system that tells them
    // apart; elsewhere they would overwrite each other.
    for (const char* file :
         {"Songs/tune.mid", "Songs/Tune.Mid", "Songs/plain", "Songs/sub/x.sqx", "exact/TUNE.MID",
          "exact/Tune.mid", "exact/tune.mid", "kinds/data", "kinds/DATA/x"}) {
      // Each file holds its own path, so reading it shows which of the similar names was opened.
      std::ofstream(file) << "contents of " << file;
    }
  }

  // The working directory belongs to the whole process; without this, later tests would start
  // inside this folder.
  void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }

  test_support::TempFolder root_{"hosted-files"};
  std::string previous_;
};

struct NameCase {
  const char* label;
  const char* name;
  const char* path;  // the host path found, relative to the folder; null when not found
};

// Where no spelling matches exactly, the lowest in byte order wins. Capitals sort before small
// letters, so for tune.MID the order is TUNE.MID, Tune.mid, tune.mid and the first is taken. Dot
// and dot-dot parts stay in the path found.
const NameCase NAME_CASES[] = {
    {"upper case, backslashes", "SONGS\\TUNE.MID", "Songs/Tune.Mid"},
    {"exact spelling wins", "Songs\\tune.mid", "Songs/tune.mid"},
    {"slashes as separators", "songs/TUNE.MID", "Songs/Tune.Mid"},
    {"exact match among three", "EXACT\\TUNE.MID", "exact/TUNE.MID"},
    {"first in byte order without exact", "exact\\tune.MID", "exact/TUNE.MID"},
    {"no extension", "SONGS\\PLAIN", "Songs/plain"},
    {"bare dot names no extension", "SONGS\\PLAIN.", "Songs/plain"},
    {"an extension the file lacks", "SONGS\\PLAIN.MID", nullptr},
    {"doubled separator", "SONGS\\\\PLAIN", "Songs/plain"},
    {"nested folder", "SONGS\\SUB\\X.SQX", "Songs/sub/x.sqx"},
    {"dot-dot in the path", "SONGS\\SUB\\..\\PLAIN", "Songs/sub/../plain"},
    {"dot in the path", ".\\SONGS\\PLAIN", "./Songs/plain"},
    {"file, not the folder of that name", "KINDS\\DATA", "kinds/data"},
    {"folder, not the file of that name", "KINDS\\DATA\\X", "kinds/DATA/x"},
    {"a folder is no file", "SONGS\\SUB", nullptr},
    {"trailing separator", "SONGS\\", nullptr},
    {"missing file", "SONGS\\MISSING.MID", nullptr},
    {"missing folder", "NOWHERE\\PLAIN", nullptr},
    {"file used as a folder", "SONGS\\PLAIN\\X", nullptr},
    {"empty name", "", nullptr},
    {"only a separator", "\\", nullptr},
};

TEST_F(DosNames, ResolvesEachName) {
  for (const NameCase& c : NAME_CASES) {
    // Filled beforehand so that the failure message below has a valid string to print even if the
    // call writes nothing.
    char path[PATH_MAX] = "untouched";
    bool found = resolve_dos_name(c.name, path, sizeof path);
    if (c.path == nullptr) {
      EXPECT_FALSE(found) << c.label << ": " << c.name << " gave " << path;
    } else {
      EXPECT_TRUE(found) << c.label << ": " << c.name;
      EXPECT_EQ(std::string(path), c.path) << c.label;
    }
  }
}

TEST_F(DosNames, AbsoluteNameMatchesFromTheRoot) {
  // Mixes both separators and ends in a bare dot, so one absolute name goes through several of the
  // rules above.
  std::string name = root_.path() + "/SONGS\\PLAIN.";
  char path[PATH_MAX];
  ASSERT_TRUE(resolve_dos_name(name.c_str(), path, sizeof path));
  EXPECT_EQ(std::string(path), root_.path() + "/Songs/plain");
}

TEST_F(DosNames, PathThatDoesNotFitIsNotFound) {
  // The array has 12 bytes, 11 letters and the terminator, so it fits exactly; with one byte less
  // the terminator has no room and the name counts as not found.
  char path[sizeof "Songs/plain"];
  EXPECT_TRUE(resolve_dos_name("SONGS\\PLAIN", path, sizeof path));
  EXPECT_FALSE(resolve_dos_name("SONGS\\PLAIN", path, sizeof path - 1));
}

std::string read_all(int handle) {
  std::string contents;
  // Small on purpose, so that the position must carry over between reads: the 23 bytes of
  // Songs/plain's contents take five full reads, one of 3 bytes and one that gives 0.
  char chunk[4];
  int got;
  while ((got = plat_file_read(handle, chunk, sizeof chunk)) > 0) {
    contents.append(chunk, got);
  }
  // An error also ends the loop, with -1, and is caught here rather than passing for the end of
  // the file.
  EXPECT_EQ(got, 0) << "the end of the file reads as 0";
  return contents;
}

TEST_F(DosNames, OpenReadsTheResolvedFileAndCloses) {
  int handle = plat_file_open("SONGS\\TUNE.MID");
  ASSERT_GE(handle, 0);
  EXPECT_EQ(read_all(handle), "contents of Songs/Tune.Mid");
  plat_file_close(handle);
  char byte;
  EXPECT_EQ(plat_file_read(handle, &byte, 1), -1) << "a closed handle";

  EXPECT_EQ(plat_file_open("SONGS\\MISSING.MID"), -1);
  EXPECT_EQ(plat_file_open("SONGS\\SUB"), -1);
  EXPECT_EQ(plat_file_read(-1, &byte, 1), -1);
  // A number beyond the handle table must be refused like a closed handle, not used as an index.
  EXPECT_EQ(plat_file_read(1000, &byte, 1), -1);
}

TEST_F(DosNames, HandlesRunOutAndComeBack) {
  std::vector<int> handles;
  // Stops at the first refusal. The limit of 100 only keeps the test from running on if handles
  // never run out, and the assertion below then fails.
  for (int handle; (handle = plat_file_open("SONGS\\PLAIN")) >= 0 && handles.size() < 100;) {
    handles.push_back(handle);
  }
  ASSERT_FALSE(handles.empty());
  ASSERT_LT(handles.size(), 100u) << "the table of handles is fixed";
  for (size_t i = 0; i < handles.size(); i++) {
    for (size_t j = i + 1; j < handles.size(); j++) {
      EXPECT_NE(handles[i], handles[j]);
    }
  }
  plat_file_close(handles.back());
  // Opens a different file than before, so a reused handle that kept its old file or position
  // would show in the contents.
  int again = plat_file_open("EXACT\\TUNE.MID");
  ASSERT_GE(again, 0) << "a closed handle is free again";
  EXPECT_EQ(read_all(again), "contents of exact/TUNE.MID");
  plat_file_close(again);
  // That handle is closed already, so it must not be read or closed again below.
  handles.pop_back();
  for (int handle : handles) {
    // Every handle was opened on the same file, yet each must read it whole from the start, so
    // positions are kept per handle.
    EXPECT_EQ(read_all(handle), "contents of Songs/plain");
    plat_file_close(handle);
  }
}

}  // namespace
