// The programs' start-up on Linux: hands the command-line words to program_main and ends the
// process with its status.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/hosted/hosted.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = strrchr(argv[0], '/');
    hosted_program_name = slash != nullptr ? slash + 1 : argv[0];
  }

  // The programs change their words in place, so they get a copy of their own, without the
  // program's name and ending with a null entry.
  std::vector<std::string> copies(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<char*> words;
  for (std::string& copy : copies) {
    words.push_back(&copy[0]);
  }
  words.push_back(nullptr);

  int status = program_main(static_cast<int>(copies.size()), words.data());

  // Output that never reached its reader must not end as a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write to standard output\n", hosted_program_name);
    return EXIT_OUTPUT_FAILED;
  }
  return status;
}
