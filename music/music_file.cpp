// Completing a music file's name and telling its kind from its first four bytes.
#include "music.h"
#include "text.h"

// Extensions tried, in this order, on a name that has none.
const char EXTENSION_MIDI[] = "MID";
const char EXTENSION_SQX[] = "SQX";
const size_t EXTENSION_LENGTH = 3;

// Magic numbers at the start of the two kinds of music file.
const char MAGIC_SQX[] = "SQXD";
const char MAGIC_MIDI[] = "MThd";
const uint16_t MAGIC_LENGTH = 4;

// A name counts as found when the file opens for reading; it is closed again at once.
static int try_name(const char* name) {
  int handle = plat_file_open(name);
  if (handle < 0) {
    return 0;
  }
  plat_file_close(handle);
  return 1;
}

// Whether the file-name part (behind the last separator the platform knows) holds a ".".
static int has_extension(const char* name) {
  int found = 0;
  for (const char* c = name; *c != '\0'; c++) {
    if (plat_is_separator(*c)) {
      found = 0;
    } else if (*c == '.') {
      found = 1;
    }
  }
  return found;
}

int resolve_music_file(char* name, size_t size) {
  if (has_extension(name)) {
    return try_name(name);
  }
  size_t length = text_length(name);
  // The completion needs a "." and three letters behind the name, and the terminator.
  if (length + 1 + EXTENSION_LENGTH + 1 > size) {
    return 0;
  }
  char* extension = name + length + 1;
  name[length] = '.';
  text_copy(extension, EXTENSION_MIDI, EXTENSION_LENGTH + 1);
  if (try_name(name)) {
    return 1;
  }
  text_copy(extension, EXTENSION_SQX, EXTENSION_LENGTH + 1);
  if (try_name(name)) {
    return 1;
  }
  // A bare "." names the file without extension.
  extension[0] = '\0';
  return try_name(name);
}

int16_t detect_music_type(const char* name) {
  int handle = plat_file_open(name);
  if (handle < 0) {
    return MUSIC_TYPE_OTHER;
  }
  char magic[MAGIC_LENGTH];
  int16_t type = MUSIC_TYPE_OTHER;
  if (plat_file_read(handle, magic, MAGIC_LENGTH) == MAGIC_LENGTH) {
    // Letters compare regardless of case; a zero byte matches neither magic.
    if (text_equal_folded(magic, MAGIC_SQX, MAGIC_LENGTH)) {
      type = MUSIC_TYPE_SQX;
    } else if (text_equal_folded(magic, MAGIC_MIDI, MAGIC_LENGTH)) {
      type = MUSIC_TYPE_MIDI;
    }
  }
  plat_file_close(handle);
  return type;
}
