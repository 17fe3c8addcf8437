// The transcripts of a guide: reading them from the Markdown, and running them on Linux and in
// DOSBox.
#include "docs/guide.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "dos/dosbox.h"
#include "support/process.h"
#include "support/temp_folder.h"

namespace guide {

namespace {

const char* const LINUX_PROMPT = "$ ";
const char* const DOS_PROMPT = "C:\\>";
const char* const ELISION = "...";
const char* const FENCE = "```";
// One Linux transcript that takes longer than this has hung (a wait that nothing ends).
const int LINUX_SECONDS = 30;
// One DOSBox session for all the DOS transcripts of a guide.
const int SESSION_SECONDS = 90;
// The guides' DOSBox runs with its own memory settings: extended, expanded and upper memory.
const char* const DOSBOX_MEMORY = "[dos]\nxms=true\nems=true\numb=true\n";
// What the bash of a Linux transcript prints after each command, around the command's number
// (the printf of run_linux writes it as \036).
const char SEPARATOR = '\036';

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// The lines of `text` (LF line ends); a last line without its LF counts too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// One line as a terminal shows it: a backspace moves back one place, what follows overwrites;
// blanks at the end do not show.
std::string as_shown(const std::string& line) {
  std::string screen;
  size_t at = 0;
  for (char c : line) {
    if (c == '\b') {
      at = at > 0 ? at - 1 : 0;
      continue;
    }
    if (at < screen.size()) {
      screen[at] = c;
    } else {
      screen.push_back(c);
    }
    at++;
  }
  while (!screen.empty() && screen.back() == ' ') {
    screen.pop_back();
  }
  return screen;
}

// Whether lines[from..] match expected[next..], "..." matching any number of lines.
bool match_from(const std::vector<std::string>& expected, size_t next,
                const std::vector<std::string>& lines, size_t from) {
  if (next == expected.size()) {
    return from == lines.size();
  }
  if (expected[next] == ELISION) {
    for (size_t skip = from; skip <= lines.size(); skip++) {
      if (match_from(expected, next + 1, lines, skip)) {
        return true;
      }
    }
    return false;
  }
  return from < lines.size() && lines[from] == expected[next] &&
         match_from(expected, next + 1, lines, from + 1);
}

// Output as a failure message shows it: control characters escaped, each line indented.
std::string shown(const std::string& text) {
  std::string out = "    ";
  for (char c : text) {
    if (c == '\n') {
      out += "\n    ";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Compares what one command printed with what the guide shows under it.
void compare(const std::string& name, const std::string& prompt, const Command& command,
             const std::string& printed, std::vector<std::string>* errors) {
  if (!matches(command.expected, printed)) {
    errors->push_back(name + ":" + std::to_string(command.line) + ": " + prompt + command.text +
                      "\nprinted:\n" + shown(printed) + "\nthe guide shows:\n" +
                      shown(joined(command.expected)));
  }
}

bool is_exit(const std::string& command) {
  std::string word = command;
  while (!word.empty() && word.back() == ' ') {
    word.pop_back();
  }
  for (char& c : word) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return word == "EXIT";
}

// What a DOS transcript cannot hold: "" or what is wrong.
std::string check_dos(const Transcript& transcript) {
  for (size_t i = 0; i < transcript.commands.size(); i++) {
    const Command& command = transcript.commands[i];
    if (command.text.find_first_of("<>|") != std::string::npos) {
      return "a DOS transcript's command cannot redirect its output";
    }
    if (is_exit(command.text) &&
        (i + 1 != transcript.commands.size() || !command.expected.empty())) {
      return "EXIT ends a DOS transcript";
    }
  }
  return "";
}

}  // namespace

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::string parse(const std::string& name, const std::string& text,
                  std::vector<Transcript>* transcripts) {
  std::vector<std::string> lines = lines_of(text);
  bool in_block = false;
  size_t indent = 0;  // of the opening fence; the block's lines lose as much
  std::string info;
  std::vector<std::string> block;
  int opened = 0;
  auto error = [&](int line, const std::string& what) {
    return name + ":" + std::to_string(line) + ": " + what;
  };
  for (size_t i = 0; i < lines.size(); i++) {
    int number = static_cast<int>(i + 1);
    const std::string& line = lines[i];
    size_t first = line.find_first_not_of(' ');
    bool fence = first != std::string::npos && starts_with(line.substr(first), FENCE);
    if (!in_block) {
      if (fence) {
        in_block = true;
        indent = first;
        info = line.substr(first + 3);
        block.clear();
        opened = number;
      }
      continue;
    }
    if (!fence) {
      size_t cut = line.find_first_not_of(' ');
      block.push_back(cut == std::string::npos ? "" : line.substr(cut < indent ? cut : indent));
      continue;
    }
    in_block = false;
    Transcript transcript{Transcript::LINUX, opened, {}};
    const char* prompt = LINUX_PROMPT;
    if (info == "console") {
      if (block.empty() || !starts_with(block[0], LINUX_PROMPT)) {
        return error(opened + 1, "a console block begins with a \"$ \" command");
      }
    } else if (!block.empty() && starts_with(block[0], DOS_PROMPT)) {
      transcript.system = Transcript::DOS;
      prompt = DOS_PROMPT;
    } else {
      for (size_t j = 0; j < block.size(); j++) {
        if (starts_with(block[j], LINUX_PROMPT) || starts_with(block[j], DOS_PROMPT)) {
          return error(opened + 1 + static_cast<int>(j),
                       "a prompt in a block that is no transcript (write ```console, or begin "
                       "with the DOS prompt)");
        }
      }
      continue;
    }
    for (size_t j = 0; j < block.size(); j++) {
      int at = opened + 1 + static_cast<int>(j);
      if (starts_with(block[j], prompt)) {
        transcript.commands.push_back({at, block[j].substr(std::string(prompt).size()), {}});
      } else {
        transcript.commands.back().expected.push_back(block[j]);
      }
    }
    std::string wrong = transcript.system == Transcript::DOS ? check_dos(transcript) : "";
    if (!wrong.empty()) {
      return error(opened, wrong);
    }
    transcripts->push_back(transcript);
  }
  if (in_block) {
    return error(opened, "the block has no closing fence");
  }
  return "";
}

bool matches(const std::vector<std::string>& expected, const std::string& printed) {
  std::vector<std::string> lines = lines_of(printed);
  for (std::string& line : lines) {
    line = as_shown(line);
  }
  // A last line without its line end shows, but differs from one with it.
  if (!printed.empty() && printed.back() != '\n') {
    return false;
  }
  return match_from(expected, 0, lines, 0);
}

std::vector<std::string> run_linux(const std::string& name,
                                   const std::vector<Transcript>& transcripts,
                                   const LinuxSetup& setup) {
  std::vector<std::string> errors;
  test_support::TempFolder root("guide-linux");
  for (const char* folder : {"home", "tmp", "work"}) {
    mkdir(root.file(folder).c_str(), 0700);
  }
  const char* path = getenv("PATH");
  const char* asan = getenv("ASAN_OPTIONS");
  // Run under timeout, which ends the whole process group of a transcript that hangs.
  std::string shell = dosbox::find_on_path("bash");
  process::Command bash;
  bash.program = dosbox::find_on_path("timeout");
  bash.folder = root.file("work");
  bash.environment = {
      process::state_entry(root.file("state")), "HOME=" + root.file("home"),
      "TMPDIR=" + root.file("tmp"), "PATH=" + setup.bin_dir + ":" + (path != nullptr ? path : ""),
      "LD_PRELOAD=" + setup.held_clock,
      // A sanitized program finds the clock's library loaded before the sanitizer's.
      "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  bash.limit_ms = (LINUX_SECONDS + 10) * 1000;
  for (const Transcript& transcript : transcripts) {
    if (transcript.system != Transcript::LINUX) {
      continue;
    }
    // Each command is followed by its number between separators, which split the output.
    std::string script = "exec 2>&1\n";
    for (size_t i = 0; i < transcript.commands.size(); i++) {
      script +=
          transcript.commands[i].text + "\nprintf '\\036%d\\036\\n' " + std::to_string(i) + "\n";
    }
    bash.words = {"-k", "2", std::to_string(LINUX_SECONDS), shell, "--noprofile", "--norc", "-c"};
    bash.words.push_back(script);
    process::Result result = process::run(bash);
    size_t from = 0;
    for (size_t i = 0; i < transcript.commands.size(); i++) {
      std::string mark = SEPARATOR + std::to_string(i) + SEPARATOR + "\n";
      size_t at = result.out.find(mark, from);
      if (at == std::string::npos) {
        errors.push_back(name + ":" + std::to_string(transcript.commands[i].line) + ": $ " +
                         transcript.commands[i].text + " did not end:\n" +
                         process::describe(result));
        break;
      }
      compare(name, LINUX_PROMPT, transcript.commands[i], result.out.substr(from, at - from),
              &errors);
      from = at + mark.size();
    }
  }
  if (!errors.empty() && setup.keep) {
    root.keep();
    errors.back() += "\n(the transcripts' folder: " + root.path() + ")";
  }
  return errors;
}

std::vector<std::string> run_dos(const std::string& name,
                                 const std::vector<Transcript>& transcripts,
                                 const DosSetup& setup) {
  std::vector<std::string> errors;
  test_support::TempFolder session("guide-dos");
  for (const char* program : {"MIXCTL.COM", "MUSIC.COM", "NIMBA.COM"}) {
    if (!dosbox::copy_file(setup.dos_dir + "/" + program, session.file(program))) {
      errors.push_back(setup.dos_dir + "/" + program + " is not built");
    }
  }
  if (!dosbox::copy_file(setup.tune, session.file("TUNE.SQX"))) {
    errors.push_back(setup.tune + " cannot be read");
  }
  if (!errors.empty()) {
    return errors;
  }
  // Each command's output goes to a file of its own, On.TXT for the n-th command of the guide.
  std::vector<std::string> batch;
  std::vector<const Command*> commands;
  for (const Transcript& transcript : transcripts) {
    if (transcript.system != Transcript::DOS) {
      continue;
    }
    for (const Command& command : transcript.commands) {
      if (is_exit(command.text)) {
        continue;
      }
      commands.push_back(&command);
      batch.push_back(command.text + ">O" + std::to_string(commands.size()) + ".TXT");
    }
  }
  std::string failure = dosbox::run(session.path(), batch, SESSION_SECONDS, DOSBOX_MEMORY);
  if (!failure.empty()) {
    errors.push_back(name + ": " + failure);
  }
  for (size_t i = 0; i < commands.size() && failure.empty(); i++) {
    std::string output = session.file("O" + std::to_string(i + 1) + ".TXT");
    compare(name, DOS_PROMPT, *commands[i], dosbox::read_file(output, true), &errors);
  }
  if (!errors.empty() && setup.keep) {
    session.keep();
    errors.back() += "\n(the session's folder: " + session.path() + ")";
  }
  return errors;
}

}  // namespace guide
