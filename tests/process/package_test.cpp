// What a user gets: the manual pages render cleanly, an install holds every file, and the DOS
// package holds only DOS names and DOS text.
#include <sys/stat.h>

#include <algorithm>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using process::describe;
using process::Result;
using process::Sandbox;

const char* const PAGES[] = {"mixctl.1", "music.1", "nimba.1"};
const char* const DOS_PROGRAMS[] = {"MIXCTL.COM", "MUSIC.COM", "NIMBA.COM"};

bool is_file(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_program(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

TEST(Package, ManualPagesRenderWithoutWarnings) {
  Sandbox box;
  for (const char* page : PAGES) {
    Result result =
        box.run("/usr/bin/man", {"--warnings", "-l", std::string(SOURCE_DIR) + "/man/" + page});
    EXPECT_EQ(result.status, 0) << page << "\n" << describe(result);
    EXPECT_EQ(result.err, "") << page << "\n" << describe(result);
    EXPECT_NE(result.out.find("SYNOPSIS"), std::string::npos) << page << "\n" << describe(result);
    EXPECT_NE(result.out.find("EXIT STATUS"), std::string::npos) << page << "\n"
                                                                 << describe(result);
  }
}

TEST(Package, InstallHoldsEveryFile) {
  Sandbox box;
  std::string prefix = box.folder() + "/prefix";
  Result result = box.run(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(result.status, 0) << describe(result);
  for (const char* program : {"mixctl", "music", "nimba"}) {
    EXPECT_TRUE(is_program(prefix + "/bin/" + program)) << program;
  }
  for (const char* page : PAGES) {
    EXPECT_TRUE(is_file(prefix + "/share/man/man1/" + page + ".gz")) << page;
  }
  EXPECT_TRUE(is_file(prefix + "/share/doc/nimba-tools/README.md"));
  if (std::string(DOS_PACKAGE).empty()) {
    return;  // a build without the DOS programs installs none
  }
  for (const char* program : DOS_PROGRAMS) {
    EXPECT_TRUE(is_file(prefix + "/share/" + PROJECT_NAME + "/" + program)) << program;
  }
}

// A DOS name: one to eight characters, a dot and one to three more, upper case.
bool is_dos_name(const std::string& name) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto fits = [](const std::string& part, size_t limit) {
    if (part.size() > limit) {
      return false;
    }
    for (char c : part) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
        return false;
      }
    }
    return true;
  };
  return !base.empty() && fits(base, 8) && fits(extension, 3) &&
         (dot == std::string::npos || !extension.empty());
}

// Every line of a DOS text ends in CR LF, and the text ends with a line end.
bool is_dos_text(const std::string& text) {
  for (size_t at = 0; at < text.size(); at++) {
    if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) {
      return false;
    }
    if (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n')) {
      return false;
    }
  }
  return !text.empty() && text.back() == '\n';
}

TEST(Package, DosZipHoldsDosNamesAndDosText) {
  if (std::string(DOS_PACKAGE).empty()) {
    GTEST_SKIP() << "this build makes no DOS programs";
  }
  Sandbox box;
  Result listing = box.run(CMAKE_PROGRAM, {"-E", "tar", "tf", DOS_PACKAGE});
  ASSERT_EQ(listing.status, 0) << describe(listing);
  std::vector<std::string> entries;
  std::istringstream lines(listing.out);
  for (std::string entry; std::getline(lines, entry);) {
    entries.push_back(entry);
    std::istringstream parts(entry);
    for (std::string part; std::getline(parts, part, '/');) {
      EXPECT_TRUE(is_dos_name(part)) << "'" << part << "' in " << entry;
    }
  }
  std::vector<std::string> wanted = {"APPINFO/NIMBATLS.LSM", "DOC/NIMBATLS/README.TXT"};
  for (const char* program : DOS_PROGRAMS) {
    wanted.push_back(std::string("BIN/") + program);
  }
  for (const std::string& name : wanted) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
  }

  Result unpacked = box.run(CMAKE_PROGRAM, {"-E", "tar", "xf", DOS_PACKAGE});
  ASSERT_EQ(unpacked.status, 0) << describe(unpacked);
  std::string readme = box.read_file("DOC/NIMBATLS/README.TXT");
  std::string metadata = box.read_file("APPINFO/NIMBATLS.LSM");
  EXPECT_TRUE(is_dos_text(readme));
  EXPECT_TRUE(is_dos_text(metadata));
  EXPECT_EQ(metadata.rfind("Begin3\r\n", 0), 0u) << metadata;
  EXPECT_NE(metadata.find("\r\nTitle: "), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("\r\nVersion: "), std::string::npos) << metadata;
}

}  // namespace
