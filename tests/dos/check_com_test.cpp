// The build's check of a linked .COM file (platform/dos/check_com.cmake), run on NIMBA.COM as
// built, with the map of its resident image's own link, and on copies of that map with one fault
// each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/process.h"
#include "support/temp_folder.h"

namespace {

using test_support::read_file;

const long LARGE = 1 << 20;

// What the check is given besides the built file.
struct Limits {
  long file = LARGE;
  long budget = LARGE;
  long buffers = 0;
};

// Runs the check on NIMBA.COM with the resident image's map `map` and image file `image`; gives
// its exit status and leaves its messages in *messages.
int check(const std::string& map, const std::string& image, const Limits& limits,
          std::string* messages) {
  process::Command command;
  command.program = CMAKE_PROGRAM;
  command.words = {"-DCOM=" NIMBA_COM,
                   "-DLIMIT=" + std::to_string(limits.file),
                   "-DRESIDENT_MAP=" + map,
                   "-DRESIDENT_IMAGE=" + image,
                   "-DRESIDENT_FOLDER=" RESIDENT_FOLDER,
                   "-DBUDGET=" + std::to_string(limits.budget),
                   "-DBUFFERS=" + std::to_string(limits.buffers),
                   "-P",
                   CHECK_SCRIPT};
  process::Result result = process::run(command);
  *messages = result.out + result.err;
  return result.status;
}

class CheckCom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    map_ = read_file(NIMBA_MAP);
    size_t cut = map_.find("__resident_end = .");
    ASSERT_NE(cut, std::string::npos) << NIMBA_MAP << " is not built";
    ASSERT_NE(map_.find("Cross Reference Table"), std::string::npos);
    // "0x0000NNNN  __resident_end = .": what DOS keeps, the PSP included.
    size_t address = map_.rfind("0x", cut);
    ASSERT_NE(address, std::string::npos);
    kept_ = strtol(map_.substr(address, 10).c_str(), nullptr, 16);
    ASSERT_GT(kept_, 0x100);
  }

  // The map with `from` (which must be in it) replaced by `to`, written into the folder.
  std::string map_with(const std::string& from, const std::string& to) {
    std::string text = map_;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
    std::string path = folder_.file("NIMBA-resident.map");
    test_support::write_file(path, text);
    return path;
  }

  test_support::TempFolder folder_{"check-com"};
  std::string map_;
  long kept_ = 0;
};

TEST_F(CheckCom, PassesTheBuiltProgram) {
  std::string messages;
  EXPECT_EQ(check(NIMBA_MAP, NIMBA_IMAGE, Limits{}, &messages), 0) << messages;
  EXPECT_NE(messages.find("bytes resident"), std::string::npos) << messages;
}

TEST_F(CheckCom, RefusesSizesOverTheLimits) {
  std::string messages;
  EXPECT_NE(check(NIMBA_MAP, NIMBA_IMAGE, Limits{1024, LARGE, 0}, &messages), 0);
  EXPECT_NE(messages.find("more than the limit of 1024"), std::string::npos) << messages;
  EXPECT_NE(check(NIMBA_MAP, NIMBA_IMAGE, Limits{LARGE, 1024, 0}, &messages), 0);
  EXPECT_NE(messages.find("more than its budget of 1024"), std::string::npos) << messages;
}

// The budget holds the resident part to the byte, with the buffers left out.
TEST_F(CheckCom, HoldsTheResidentPartToItsBudgetExactly) {
  struct Case {
    long buffers;
    long below_kept;  // the budget: what DOS keeps less this
    bool passes;
  };
  const Case cases[] = {{0, 0, true}, {0, 1, false}, {4096, 4096, true}, {4096, 4097, false}};
  for (const Case& c : cases) {
    std::string messages;
    Limits limits{LARGE, kept_ - c.below_kept, c.buffers};
    EXPECT_EQ(check(NIMBA_MAP, NIMBA_IMAGE, limits, &messages) == 0, c.passes)
        << "buffers " << c.buffers << ", budget " << limits.budget << ":\n"
        << messages;
  }
}

// A symbol of the install part that a resident object refers to, its defining file on the
// symbol's line or, for a long name, on the next one.
TEST_F(CheckCom, RefusesResidentCodeCallingTheInstallPart) {
  std::string table = "Cross Reference Table\n\nSymbol";
  size_t at = map_.find(table);
  ASSERT_NE(at, std::string::npos);
  size_t line_end = map_.find('\n', map_.find("Symbol", at));
  std::string header = map_.substr(at, line_end - at);
  std::string install = std::string(DOS_OBJECTS) + "/install/platform/dos/console.cpp.o";
  std::string resident = std::string(RESIDENT_FOLDER) + "/nimba/mixer.cpp.o";
  const std::string symbols[] = {"_Z11plat_printfPKcz",
                                 "_Z11plat_printfPKcz_with_a_name_longer_than_the_column"};
  for (const std::string& symbol : symbols) {
    std::string symbol_line = symbol + " ";
    symbol_line.resize(symbol_line.size() < 50 ? 50 : symbol_line.size(), ' ');
    if (symbol_line.size() > 50) {
      symbol_line += "\n" + std::string(50, ' ');
    }
    std::string entry = "\n" + symbol_line + install + "\n" + std::string(50, ' ') + resident +
                        " (symbol from plugin)";
    std::string messages;
    EXPECT_NE(check(map_with(header, header + entry), NIMBA_IMAGE, Limits{}, &messages), 0)
        << symbol;
    EXPECT_NE(messages.find(resident + " refers to " + symbol + " of " + install),
              std::string::npos)
        << messages;
  }
}

// A link that loads a file from outside the resident image's objects: the install part.
TEST_F(CheckCom, RefusesAFileLoadedFromOutside) {
  std::string first_load = "\nLOAD ";
  std::string install = std::string(DOS_OBJECTS) + "/NIMBA-install.elf";
  std::string messages;
  EXPECT_NE(check(map_with(first_load, "\nLOAD " + install + first_load), NIMBA_IMAGE, Limits{},
                  &messages),
            0);
  EXPECT_NE(messages.find("the image loads " + install), std::string::npos) << messages;
}

// An image in the file longer than the cut: the install part would not start where the header
// jumps.
TEST_F(CheckCom, RefusesAnImageThatDoesNotEndAtTheCut) {
  std::string messages;
  EXPECT_NE(check(NIMBA_MAP, NIMBA_COM, Limits{}, &messages), 0);
  EXPECT_NE(messages.find("but the cut lies " + std::to_string(kept_ - 0x100) + " bytes"),
            std::string::npos)
      << messages;
}

}  // namespace
