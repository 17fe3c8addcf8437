// What a user gets: the manual pages render cleanly, an install holds every file with the licence,
// the Debian package passes lintian, the DOS package holds only DOS names and DOS text with the
// licence, and a build without the tests needs no GoogleTest.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/required.h"
#include "support/temp_folder.h"

namespace {

using process::describe;
using process::Result;
using process::Sandbox;

const char* const PAGES[] = {"mixctl.1", "music.1", "nimba.1"};
const char* const DOS_PROGRAMS[] = {"MIXCTL.COM", "MUSIC.COM", "NIMBA.COM"};
const char* const LINTIAN = "/usr/bin/lintian";
const char* const DOC_DIR = "/share/doc/nimba-tools/";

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
  for (const char* document : {"README.md", "copyright", "changelog.gz"}) {
    EXPECT_TRUE(is_file(prefix + DOC_DIR + document)) << document;
  }
  if (std::string(DOS_PACKAGE).empty()) {
    return;  // a build without the DOS programs installs none
  }
  for (const char* program : DOS_PROGRAMS) {
    EXPECT_TRUE(is_file(prefix + "/share/" + PROJECT_NAME + "/" + program)) << program;
  }
}

// The lines of `text`, without their line ends (LF or CR LF).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

std::string licence_text() {
  return test_support::read_file(std::string(SOURCE_DIR) + "/LICENSE");
}

// The Debian copyright file names the holders and the terms of LICENSE, in the machine-readable
// format: a Files paragraph for everything, and the terms with each line indented by one space.
TEST(Package, DebianCopyrightCarriesTheLicence) {
  Sandbox box;
  std::string prefix = box.folder() + "/prefix";
  Result result = box.run(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(result.status, 0) << describe(result);
  std::string copyright = box.read_file(prefix + DOC_DIR + "copyright");
  std::vector<std::string> lines = lines_of(copyright);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  std::string files = "\nFiles: *\nCopyright: 2026 the project's authors\nLicense: Expat\n";
  EXPECT_NE(copyright.find(files), std::string::npos) << copyright;

  std::vector<std::string> terms = lines_of(licence_text());
  auto holders = std::find(terms.begin(), terms.end(), "Copyright (c) 2026 the project's authors");
  ASSERT_NE(holders, terms.end()) << "LICENSE names no holders";
  terms.erase(terms.begin(), holders + 2);  // the terms follow the holders and an empty line
  ASSERT_FALSE(terms.empty());
  std::string body = "\nLicense: Expat\n";
  for (const std::string& line : terms) {
    body += line.empty() ? " .\n" : " " + line + "\n";
  }
  EXPECT_NE(copyright.find(body), std::string::npos) << copyright << "\nwanted:" << body;
}

// The names of the Debian packages (*.deb) in `folder`.
std::vector<std::string> packages_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    return names;
  }
  for (dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
      names.push_back(name);
    }
  }
  closedir(listing);
  return names;
}

// The Debian package, made by cpack from this build, with no error lintian reports.
TEST(Package, LintianFindsNoErrorInTheDebianPackage) {
  REQUIRE_TOOLS(access(LINTIAN, X_OK) == 0 ? "" : std::string(LINTIAN) + " is missing",
                "install Debian's lintian to run this test");
  Sandbox box;
  std::string output = box.folder() + "/deb";
  Result made = box.run(CPACK_PROGRAM, {"--config", std::string(BUILD_DIR) + "/CPackConfig.cmake",
                                        "-G", "DEB", "-B", output});
  ASSERT_EQ(made.status, 0) << describe(made);
  std::vector<std::string> packages = packages_in(output);
  ASSERT_EQ(packages.size(), 1u) << describe(made);
  std::string package = output + "/" + packages[0];

  Result report = box.run(LINTIAN, {"--tag-display-limit", "0", package});
  std::vector<std::string> errors;
  for (const std::string& line : lines_of(report.out)) {
    if (line.rfind("E: ", 0) == 0) {
      errors.push_back(line);
    }
  }
  EXPECT_TRUE(errors.empty()) << describe(report);
  EXPECT_EQ(report.status, 0) << describe(report);
}

// `cmake -S . -B build -DBUILD_TESTING=OFF`, as the README gives it, configures where GoogleTest
// cannot be found, and then leaves the tests out.
TEST(Package, BuildWithoutTestsNeedsNoGoogleTest) {
  Sandbox box;
  std::string build = box.folder() + "/build";
  Result configured = box.run(CMAKE_PROGRAM, {"-S", SOURCE_DIR, "-B", build, "-DBUILD_TESTING=OFF",
                                              "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"});
  EXPECT_EQ(configured.status, 0) << describe(configured);
  EXPECT_TRUE(is_file(build + "/Makefile") || is_file(build + "/build.ninja"))
      << describe(configured);
  struct stat info;
  EXPECT_NE(stat((build + "/tests").c_str(), &info), 0) << "the build entered tests/";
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
  std::vector<std::string> wanted = {"APPINFO/NIMBATLS.LSM", "DOC/NIMBATLS/README.TXT",
                                     "DOC/NIMBATLS/LICENSE.TXT"};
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
  EXPECT_NE(metadata.find("\r\nCopying-policy: MIT\r\n"), std::string::npos) << metadata;

  // The licence is LICENSE's text with DOS line ends.
  std::string licence = box.read_file("DOC/NIMBATLS/LICENSE.TXT");
  EXPECT_TRUE(is_dos_text(licence));
  EXPECT_EQ(lines_of(licence), lines_of(licence_text()));
}

}  // namespace
