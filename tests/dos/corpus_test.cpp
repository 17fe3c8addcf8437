// The scenario corpus of tests/corpus on both builds: every scenario file once on the Linux
// programs and once, in one DOSBox session, on the DOS programs. Both must print the expected
// bytes (CR LF read as LF on DOS) and end with the expected status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/corpus.h"
#include "dos/dosbox.h"

namespace {

using dosbox::folder_of;

// The test's name for a corpus file: its name without folder and extension.
std::string file_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(info.param.rfind('/') + 1);
  name = name.substr(0, name.size() - 4);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

std::vector<corpus::Scenario> load(const std::string& path) {
  std::vector<corpus::Scenario> scenarios;
  std::string error = corpus::parse(path, &scenarios);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(scenarios.empty()) << path << " holds no scenario";
  return scenarios;
}

void report(const std::vector<std::string>& errors) {
  for (const std::string& error : errors) {
    ADD_FAILURE() << error;
  }
}

class LinuxCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(LinuxCorpus, PrintsAndEndsAsExpected) {
  std::vector<corpus::Scenario> scenarios = load(GetParam());
  ASSERT_FALSE(HasFailure());
  report(corpus::run_linux(scenarios, folder_of("BIN_DIR", BIN_FOLDER)));
}

INSTANTIATE_TEST_SUITE_P(Corpus, LinuxCorpus, ::testing::ValuesIn(corpus::files_in(CORPUS_FOLDER)),
                         file_name);

#if DOS_BUILD
class DosCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(DosCorpus, PrintsAndEndsAsExpected) {
  REQUIRE_DOSBOX();
  std::vector<corpus::Scenario> scenarios = load(GetParam());
  ASSERT_FALSE(HasFailure());
  report(corpus::run_dos(scenarios, folder_of("BIN_DIR", BIN_FOLDER),
                         folder_of("DOS_DIR", DOS_FOLDER)));
}

INSTANTIATE_TEST_SUITE_P(Corpus, DosCorpus, ::testing::ValuesIn(corpus::files_in(CORPUS_FOLDER)),
                         file_name);
#endif

}  // namespace
