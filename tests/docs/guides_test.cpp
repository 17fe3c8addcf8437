// The guides cannot drift from the programs: every transcript of README.md and docs/dos.md runs
// (on Linux and in DOSBox) and must print what it shows, and the sizes the guides give are the
// build's.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "docs/guide.h"
#include "dos/dosbox.h"
#include "nimba.h"
#include "support/process.h"
#include "support/temp_folder.h"

namespace {

using dosbox::folder_of;
using guide::Transcript;

// The guides, and those of them with transcripts of each system.
const char* const GUIDES[] = {"README.md", "docs/dos.md"};
const char* const LINUX_GUIDES[] = {"README.md"};
const char* const DOS_GUIDES[] = {"README.md", "docs/dos.md"};

std::vector<Transcript> read_guide(const std::string& name) {
  std::string text = test_support::read_file(std::string(SOURCE_FOLDER) + "/" + name);
  EXPECT_NE(text, "") << name << " cannot be read";
  std::vector<Transcript> transcripts;
  EXPECT_EQ(guide::parse(name, text, &transcripts), "");
  return transcripts;
}

// The transcripts of `system` in guide `name`; a failure when it has none.
std::vector<Transcript> read_guide(const std::string& name, Transcript::System system) {
  std::vector<Transcript> chosen;
  for (const Transcript& transcript : read_guide(name)) {
    if (transcript.system == system) {
      chosen.push_back(transcript);
    }
  }
  EXPECT_FALSE(chosen.empty()) << name << " has no transcript of this system";
  return chosen;
}

bool listed(const char* const* guides, size_t count, const std::string& name) {
  for (size_t i = 0; i < count; i++) {
    if (name == guides[i]) {
      return true;
    }
  }
  return false;
}

void report(const std::vector<std::string>& errors) {
  for (const std::string& error : errors) {
    ADD_FAILURE() << error;
  }
}

guide::LinuxSetup linux_setup() {
  return {folder_of("BIN_DIR", BIN_FOLDER), HELD_CLOCK};
}

std::string test_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  name = name.substr(name.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

// Every guide reads, and each of its transcripts is run by the test of its system.
TEST(Guides, EveryTranscriptIsRun) {
  for (const char* name : GUIDES) {
    for (const Transcript& transcript : read_guide(name)) {
      bool on_linux = transcript.system == Transcript::LINUX;
      EXPECT_TRUE(on_linux ? listed(LINUX_GUIDES, std::size(LINUX_GUIDES), name)
                           : listed(DOS_GUIDES, std::size(DOS_GUIDES), name))
          << name << ":" << transcript.line << ": a " << (on_linux ? "Linux" : "DOS")
          << " transcript in a guide that is not listed for it";
    }
  }
}

class LinuxGuide : public ::testing::TestWithParam<const char*> {};

TEST_P(LinuxGuide, TranscriptsPrintWhatTheyShow) {
  std::vector<Transcript> transcripts = read_guide(GetParam(), Transcript::LINUX);
  ASSERT_FALSE(HasFailure());
  report(guide::run_linux(GetParam(), transcripts, linux_setup()));
}

INSTANTIATE_TEST_SUITE_P(Guides, LinuxGuide, ::testing::ValuesIn(LINUX_GUIDES), test_name);

#if DOS_BUILD
class DosGuide : public ::testing::TestWithParam<const char*> {};

TEST_P(DosGuide, TranscriptsPrintWhatTheyShowInDosbox) {
  REQUIRE_DOSBOX();
  std::vector<Transcript> transcripts = read_guide(GetParam(), Transcript::DOS);
  ASSERT_FALSE(HasFailure());
  // The guides' DOS folder holds the DOS package's sample tune.
  test_support::TempFolder unpacked("guide-package");
  process::Command untar;
  untar.program = CMAKE_PROGRAM;
  untar.words = {"-E", "tar", "xf", DOS_PACKAGE, "DOC/NIMBATLS/TUNE.SQX"};
  untar.folder = unpacked.path();
  process::Result result = process::run(untar);
  ASSERT_EQ(result.status, 0) << process::describe(result);
  report(
      guide::run_dos(GetParam(), transcripts,
                     {folder_of("DOS_DIR", DOS_FOLDER), unpacked.file("DOC/NIMBATLS/TUNE.SQX")}));
}

INSTANTIATE_TEST_SUITE_P(Guides, DosGuide, ::testing::ValuesIn(DOS_GUIDES), test_name);
#endif

// The reading of transcripts: which blocks are transcripts, and what belongs to each command.
TEST(GuideParse, FindsTranscriptsAndRefusesStrayPrompts) {
  const struct {
    const char* text;
    const char* error;  // "" when the text reads
    std::vector<Transcript::System> systems;
    size_t first_commands;  // of the first transcript
  } cases[] = {
      {"```console\n$ a\nout\n$ b\n```\n", "", {Transcript::LINUX}, 2},
      {"1. list\n   ```\n   C:\\>NIMBA\n   line\n   C:\\>EXIT\n   ```\n", "", {Transcript::DOS}, 2},
      {"```sh\nmake\n```\n```\nC:\\>A\n```\n", "", {Transcript::DOS}, 1},
      {"```sh\n$ make\n```\n", "G:2: a prompt in a block that is no transcript", {}, 0},
      {"```\nsome\nC:\\>A\n```\n", "G:3: a prompt in a block that is no transcript", {}, 0},
      {"```console\nout\n```\n", "G:2: a console block begins with a \"$ \" command", {}, 0},
      {"```\nC:\\>EXIT\nC:\\>A\n```\n", "G:1: EXIT ends a DOS transcript", {}, 0},
      {"```\nC:\\>A>B.TXT\n```\n", "G:1: a DOS transcript's command cannot redirect", {}, 0},
      {"```console\n$ a\n", "G:1: the block has no closing fence", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Transcript> transcripts;
    std::string error = guide::parse("G", c.text, &transcripts);
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
    EXPECT_EQ(error.empty(), std::string(c.error).empty()) << error;
    if (!error.empty()) {
      continue;
    }
    std::vector<Transcript::System> systems;
    for (const Transcript& transcript : transcripts) {
      systems.push_back(transcript.system);
    }
    EXPECT_EQ(systems, c.systems);
    ASSERT_FALSE(transcripts.empty());
    EXPECT_EQ(transcripts[0].commands.size(), c.first_commands);
  }
  std::vector<Transcript> transcripts;
  ASSERT_EQ(guide::parse("G", "text\n```console\n$ nimba load\n$ mixctl\nBanner\n...\n```\n",
                         &transcripts),
            "");
  ASSERT_EQ(transcripts.size(), 1u);
  ASSERT_EQ(transcripts[0].commands.size(), 2u);
  EXPECT_EQ(transcripts[0].line, 2);
  EXPECT_EQ(transcripts[0].commands[1].line, 4);
  EXPECT_EQ(transcripts[0].commands[1].text, "mixctl");
  EXPECT_EQ(transcripts[0].commands[1].expected, (std::vector<std::string>{"Banner", "..."}));
  EXPECT_TRUE(transcripts[0].commands[0].expected.empty());
}

TEST(GuideMatch, ElisionAndBackspaceAsShown) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines expected;
    const char* printed;
    bool matching;
  } cases[] = {
      {{}, "", true},
      {{}, "\n", false},
      {{"a", "b"}, "a\nb\n", true},
      {{"a", "b"}, "a\nb", false},  // the last line lacks its line end
      {{"a", "..."}, "a\n", true},
      {{"a", "..."}, "a\nb\nc\n", true},
      {{"...", "c"}, "a\nb\nc\n", true},
      {{"a", "...", "c"}, "a\nb\nd\n", false},
      {{"a", "...", "c"}, "b\nc\n", false},
      {{"Mic", ""}, "Mic\n\b\n", true},  // a backspace alone shows nothing
      {{"ab"}, "ax\bb\n", true},
      {{"a", "b"}, "a\nB\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(guide::matches(c.expected, c.printed), c.matching);
  }
}

// Runs the transcripts of `text` with `run` and expects errors whose first lines, which name the
// guide's line and the command, are `heads`.
template <typename Run>
void expect_reported(const std::string& text, Run run, const std::vector<std::string>& heads) {
  std::vector<Transcript> transcripts;
  ASSERT_EQ(guide::parse("G", text, &transcripts), "");
  std::vector<std::string> errors = run(transcripts);
  std::vector<std::string> firsts;
  for (const std::string& error : errors) {
    firsts.push_back(error.substr(0, error.find('\n')));
  }
  EXPECT_EQ(firsts, heads) << guide::joined(errors);
}

// A transcript that drifted from the programs is reported with its line; the wall clock is
// held, so that the time played after `nimba advance` is exact.
TEST(GuideRun, ReportsWhatDriftedOnLinux) {
  std::string text =
      "```console\n"
      "$ nimba load\n"
      "$ mixctl /q FADE MUSIC ENDVOL 0,0 DURATION 3000 START\n"
      "$ nimba make-sqx T.SQX 100 1000:end\n"
      "$ music /START:T\n"
      "$ nimba advance 1500\n"
      "$ mixctl GET MUSIC VOLUME\n"
      "...\n"
      "Music  - L:96  R:96\n"
      "\n"
      "$ nimba status | grep 'fm music'\n"
      "fm music: T.SQX, 20 bytes, playing, 1500 ms, tick 150, marker none\n"
      "$ echo missing\n"
      "$ echo shown\n"
      "shown\n"
      "```\n";
  guide::LinuxSetup setup = linux_setup();
  setup.keep = false;
  expect_reported(text,
                  [&](const std::vector<Transcript>& transcripts) {
                    return guide::run_linux("G", transcripts, setup);
                  },
                  {"G:13: $ echo missing"});
}

#if DOS_BUILD
// In DOSBox too: a command that prints what the transcript does not show, and one that DOS does
// not know.
TEST(GuideRun, ReportsWhatDriftedInDosbox) {
  REQUIRE_DOSBOX();
  std::string text =
      "```\n"
      "C:\\>NIMBA --no-card\n"
      "NIMBA installed on vector 0x80 in upper memory\n"
      "card: none (--no-card)\n"
      "C:\\>NIMBA unload\n"
      "C:\\>NIMBB\n"
      "C:\\>EXIT\n"
      "```\n";
  test_support::TempFolder folder("guide-tune");
  ASSERT_TRUE(test_support::write_file(folder.file("TUNE.SQX"), "SQXD"));
  guide::DosSetup setup = {folder_of("DOS_DIR", DOS_FOLDER), folder.file("TUNE.SQX"), false};
  expect_reported(text,
                  [&](const std::vector<Transcript>& transcripts) {
                    return guide::run_dos("G", transcripts, setup);
                  },
                  {"G:5: C:\\>NIMBA unload", "G:6: C:\\>NIMBB"});
}
#endif

// The numbers that stand at the "#" marks of `pattern` in `text`, where blanks and line ends
// count as one blank; empty when the pattern is not found.
std::vector<unsigned long> numbers_in(const std::string& text, const std::string& pattern) {
  std::string flat;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    if (!blank || (!flat.empty() && flat.back() != ' ')) {
      flat += blank ? ' ' : c;
    }
  }
  std::string first = pattern.substr(0, pattern.find('#'));
  for (size_t at = flat.find(first); at != std::string::npos; at = flat.find(first, at + 1)) {
    std::vector<unsigned long> numbers;
    size_t here = at;
    size_t part = 0;
    while (part < pattern.size()) {
      size_t mark = pattern.find('#', part);
      std::string literal = pattern.substr(part, mark == std::string::npos ? mark : mark - part);
      if (flat.compare(here, literal.size(), literal) != 0) {
        break;
      }
      here += literal.size();
      part += literal.size();
      if (mark == std::string::npos) {
        return numbers;
      }
      size_t digits = flat.find_first_not_of("0123456789", here);
      if (digits == here || digits == std::string::npos) {
        break;
      }
      numbers.push_back(std::stoul(flat.substr(here, digits - here)));
      here = digits;
      part = mark + 1;
    }
  }
  return {};
}

// nimba/README.md gives the sizes of the driver's state as the build has them.
TEST(GuideSizes, StateSizeInTheModelsReadme) {
  std::string text = test_support::read_file(std::string(SOURCE_FOLDER) + "/nimba/README.md");
  NimbaState state;
  EXPECT_EQ(
      numbers_in(text,
                 "Its size on the build machine is # bytes (# of them the two buffers; the "
                 "MIDI stream's place #, the reason of the last refusal #, the FM voices #)"),
      (std::vector<unsigned long>{sizeof state, sizeof state.fm_buffer + sizeof state.midi_buffer,
                                  sizeof state.stream, sizeof state.refusal, sizeof state.voices}));
  EXPECT_EQ(numbers_in(text,
                       "The MIDI merge's progress and the records it holds for the player, where "
                       "it plays a file as it is, take # bytes of it"),
            std::vector<unsigned long>{sizeof state.merge + sizeof state.merged});
  EXPECT_EQ(numbers_in(text,
                       "cursors, # bytes each, fill the MIDI buffer meanwhile, which is why "
                       "a file has at most # tracks"),
            (std::vector<unsigned long>{sizeof(MidiTrack), MIDI_TRACKS_MAX}));
}

}  // namespace
