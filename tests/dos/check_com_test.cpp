// The build's check of a linked .COM file (platform/dos/check_com.cmake), run on NIMBA.COM's
// own linker map as built and on copies of it with one fault each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/process.h"
#include "support/temp_folder.h"

namespace {

using test_support::read_file;

// Runs the check; gives its exit status and leaves its messages in *messages.
int check(const std::string& com, const std::string& map, long limit, long resident_limit,
          std::string* messages) {
  process::Command command;
  command.program = CMAKE_PROGRAM;
  command.words = {"-DCOM=" + com,
                   "-DMAP=" + map,
                   "-DLIMIT=" + std::to_string(limit),
                   "-DRESIDENT=ON",
                   "-DRESIDENT_LIMIT=" + std::to_string(resident_limit),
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
    ASSERT_NE(map_.find("__resident_end = ."), std::string::npos) << NIMBA_MAP << " is not built";
    ASSERT_NE(map_.find("Cross Reference Table"), std::string::npos);
  }

  // The map with `from` (which must be in it) replaced by `to`, written into the folder.
  std::string map_with(const std::string& from, const std::string& to) {
    std::string text = map_;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
    std::string path = folder_.file("NIMBA.map");
    test_support::write_file(path, text);
    return path;
  }

  test_support::TempFolder folder_{"check-com"};
  std::string map_;
};

const long LARGE = 1 << 20;

TEST_F(CheckCom, PassesTheBuiltProgram) {
  std::string messages;
  EXPECT_EQ(check(NIMBA_COM, NIMBA_MAP, LARGE, LARGE, &messages), 0) << messages;
  EXPECT_NE(messages.find("bytes resident"), std::string::npos) << messages;
}

TEST_F(CheckCom, RefusesSizesOverTheLimits) {
  std::string messages;
  EXPECT_NE(check(NIMBA_COM, NIMBA_MAP, 1024, LARGE, &messages), 0);
  EXPECT_NE(messages.find("more than the limit of 1024"), std::string::npos) << messages;
  EXPECT_NE(check(NIMBA_COM, NIMBA_MAP, LARGE, 1024, &messages), 0);
  EXPECT_NE(messages.find("more than 1024"), std::string::npos) << messages;
}

// A resident object that refers to a symbol of the install part.
TEST_F(CheckCom, RefusesResidentCodeCallingTheInstallPart) {
  std::string table = "Cross Reference Table\n\nSymbol";
  size_t at = map_.find(table);
  ASSERT_NE(at, std::string::npos);
  size_t line_end = map_.find('\n', map_.find("Symbol", at));
  std::string symbol_line = "_Z11plat_printfPKcz";
  symbol_line.resize(50, ' ');
  std::string entry = "\n" + symbol_line + DOS_OBJECTS + "/platform_dos_console_cpp.o\n" +
                      std::string(50, ' ') + DOS_OBJECTS + "/res_nimba_mixer_cpp.o";
  std::string map =
      map_with(map_.substr(at, line_end - at), map_.substr(at, line_end - at) + entry);
  std::string messages;
  EXPECT_NE(check(NIMBA_COM, map, LARGE, LARGE, &messages), 0);
  EXPECT_NE(messages.find("res_nimba_mixer_cpp.o refers to _Z11plat_printfPKcz"), std::string::npos)
      << messages;
}

// A resident section placed above the cut, and an install-part section below it.
TEST_F(CheckCom, RefusesSectionsOnTheWrongSideOfTheCut) {
  std::string resident = "res_nimba_mixer_cpp.o";
  size_t object = map_.find(resident, map_.find("Linker script and memory map"));
  ASSERT_NE(object, std::string::npos);
  // The address field before the object: "0x" and eight hex digits, a size, the object.
  size_t address = map_.rfind("0x", map_.rfind("0x", object) - 1);
  std::string line = map_.substr(address, object - address);
  std::string moved = "0x0000f000" + line.substr(10);
  std::string messages;
  EXPECT_NE(check(NIMBA_COM, map_with(line + resident, moved + resident), LARGE, LARGE, &messages),
            0);
  EXPECT_NE(messages.find("placed above the cut"), std::string::npos) << messages;
}

}  // namespace
