// The programs' start-up on Linux: hands the command-line words to program_main and ends the
// process with its status. Plain C library only, so that start-up loads no C++ runtime.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver_bridge.h"
#include "hosted.h"
#include "platform.h"

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = strrchr(argv[0], '/');
    hosted_program_name = slash != nullptr ? slash + 1 : argv[0];
  }

  // The programs change their words in place, so they get a copy of their own, without the
  // program's name and ending with a null entry: one block for the list and the texts.
  int count = argc > 0 ? argc - 1 : 0;
  size_t size = (count + 1) * sizeof(char*);
  for (int i = 0; i < count; i++) {
    size += strlen(argv[i + 1]) + 1;
  }
  char** words = static_cast<char**>(malloc(size));
  if (words == nullptr) {
    fprintf(stderr, "%s: out of memory\n", hosted_program_name);
    return EXIT_PLATFORM_FAULT;
  }
  char* text = reinterpret_cast<char*>(words + count + 1);
  for (int i = 0; i < count; i++) {
    size_t length = strlen(argv[i + 1]) + 1;
    memcpy(text, argv[i + 1], length);
    words[i] = text;
    text += length;
  }
  words[count] = nullptr;

  // The driver's calls are held in runs, written before output, waits and the end.
  standin_hold_runs();
  int status = program_main(count, words);
  free(words);

  // What the driver's calls changed is written, then the output; output that never reached its
  // reader must not end as a success.
  if (!console_flush()) {
    fprintf(stderr, "%s: cannot write to standard output\n", hosted_program_name);
    return EXIT_OUTPUT_FAILED;
  }
  return status;
}
