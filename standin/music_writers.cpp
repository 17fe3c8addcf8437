// The music files `nimba make-sqx` and `nimba make-midi` write, for tests and for trying the
// players out: an SQX file of markers and OPL writes, a standard MIDI file of a few kinds of
// events.
#include "music_writers.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "fm_commands.h"
#include "music_file.h"
#include "words.h"

namespace {

// Nothing is checked between the steps: a stream that fails to open, write or flush keeps its
// failed state, so the one test after the close covers them all. The close comes before that test
// because it flushes the last buffered bytes. An existing file is emptied first.
bool write_file(const char* name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fprintf(stderr, "nimba: cannot write '%s': %s\n", name, strerror(errno));
    return false;
  }
  return true;
}

// Lowest byte first, as SQX files store their numbers: 240 in two bytes becomes F0 00. `count` is
// at most 4, the width of `value`.
void put_little(std::string* bytes, uint32_t value, int count) {
  for (int i = 0; i < count; i++) {
    bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Highest byte first, as MIDI files store their fixed-width numbers: 500000 (0x07A120) in three
// bytes becomes 07 A1 20. The index must stay signed, since the loop ends by passing below 0.
void put_big(std::string* bytes, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; i--) {
    bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// A MIDI variable-length quantity: seven bits to a byte, highest group first, bit 7 set on each
// byte but the last. The groups are collected lowest first and written backwards: 200 splits into
// 0x48 and 0x01 and is written 81 48. Zero still gives one byte, and five groups hold any 32-bit
// value.
void put_quantity(std::string* bytes, uint32_t value) {
  char groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) {
    bytes->push_back(static_cast<char>(groups[--count] | 0x80));
  }
  bytes->push_back(groups[0]);
}

}  // namespace

// The whole file is built in memory and written once all words have passed, so a bad word leaves
// an existing file as it was.
int cmd_make_sqx(int count, char** words) {
  if (count > 0 && strcmp(words[0], "--from") == 0) {
    return cmd_make_sqx_from(count - 1, words + 1);
  }
  if (count < 2) {
    return control_bad_words("make-sqx takes FILE RATE [DELAY:CODE]...");
  }
  uint32_t rate;
  if (!words_number(words[1], 0xFFFF, &rate)) {
    return control_bad_words(std::string("bad rate '") + words[1] + "' (0 to 65535)");
  }
  // The header is 16 bytes: the signature, eight zeros, the rate and two zeros. sqx_of writes the
  // same layout.
  std::string bytes = "SQXD" + std::string(8, '\0');
  put_little(&bytes, rate, 2);
  bytes += std::string(2, '\0');
  for (int i = 2; i < count; i++) {
    std::string word = words[i];
    size_t colon = word.find(':');
    uint32_t delay, code = 0;
    std::string code_word = colon == std::string::npos ? "" : word.substr(colon + 1);
    // `delay` has a value only when this is true, so both branches below test it before using the
    // number.
    bool timed =
        colon != std::string::npos && words_number(word.substr(0, colon).c_str(), 0xFFFF, &delay);
    if (timed && code_word.compare(0, 4, "opl:") == 0) {
      // An OPL write: the event's code, then the register and the value.
      std::string write = code_word.substr(4);
      size_t split = write.find(':');
      uint32_t reg, value;
      if (split == std::string::npos ||
          !words_number(write.substr(0, split).c_str(), SQX_LAST_REGISTER, &reg) ||
          !words_number(write.substr(split + 1).c_str(), 0xFF, &value)) {
        return control_bad_words("bad OPL write '" + word +
                                 "' (DELAY:opl:REG:VALUE, REG 0 to 0x1FF, VALUE 0 to 0xFF)");
      }
      // An OPL write takes eight bytes where a marker takes four: "10:opl:0x20:1" becomes 0A 00,
      // FF FF, 20 00, 01 00.
      put_little(&bytes, delay, 2);
      put_little(&bytes, SQX_OPL, 2);
      put_little(&bytes, reg, 2);
      put_little(&bytes, value, 2);
      continue;
    }
    // Code 0xFFFF is the OPL write's, not a marker.
    if (!timed || (code_word != "end" && !words_number(code_word.c_str(), SQX_OPL - 1, &code))) {
      return control_bad_words("bad event '" + word +
                               "' (DELAY:CODE, DELAY 0 to 65535, CODE 0 to 65534 or end, or " +
                               "DELAY:opl:REG:VALUE)");
    }
    put_little(&bytes, delay, 2);
    put_little(&bytes, code, 2);
  }
  return write_file(words[0], bytes) ? NIMBA_EXIT_OK : NIMBA_EXIT_FAILED;
}

namespace {

// One MIDI track being written, with its running status.
struct TrackWriter {
  std::string bytes;
  // 0 means that no status is in force; a real status byte has its top bit set, so the first
  // channel event writes its own.
  uint8_t running = 0;
  bool ended = false;

  // Leaves the status byte out when it repeats the last one: two notes at deltas 0 and 10 give 00
  // 90 3C 64, then 0A 3C 64.
  void channel(uint32_t delta, uint8_t status, const std::string& data) {
    put_quantity(&bytes, delta);
    if (status != running) {
      bytes.push_back(static_cast<char>(status));
      running = status;
    }
    bytes += data;
  }
  // Meta and sysex events cancel running status in a MIDI file, so the next channel event must
  // write its status again.
  void other(uint32_t delta, const std::string& event) {
    put_quantity(&bytes, delta);
    bytes += event;
    running = 0;
  }
};

}  // namespace

int cmd_make_midi(int count, char** words) {
  if (count < 1) {
    return control_bad_words("make-midi takes FILE [OPTIONS] [ITEM]...");
  }
  // Means "not given": the parser's limit of 0xFFFF keeps a user's value from matching it.
  uint32_t format = 0xFFFFFFFF;
  uint32_t division = 96;
  bool auto_end = true;
  std::vector<TrackWriter> tracks(1);
  for (int i = 1; i < count; i++) {
    std::string word = words[i];
    if ((word == "--format" || word == "--division" || word == "--smpte") && i + 1 >= count) {
      return control_bad_words("'" + word + "' needs a value");
    }
    if (word == "--format") {
      if (!words_number(words[++i], 0xFFFF, &format)) {
        return control_bad_words(std::string("bad format '") + words[i] + "'");
      }
    } else if (word == "--division") {
      // The limit keeps the top bit clear, which in a MIDI header marks SMPTE timing.
      if (!words_number(words[++i], 0x7FFF, &division)) {
        return control_bad_words(std::string("bad division '") + words[i] + "' (0 to 32767)");
      }
    } else if (word == "--smpte") {
      std::string value = words[++i];
      size_t colon = value.find(':');
      uint32_t fps, tpf;
      if (colon == std::string::npos || !words_number(value.substr(0, colon).c_str(), 127, &fps) ||
          !words_number(value.substr(colon + 1).c_str(), 255, &tpf)) {
        return control_bad_words("bad SMPTE timing '" + value + "' (FPS:TICKS)");
      }
      // The high byte is the frame rate negated in two's complement, the low byte the ticks per
      // frame: 25:40 gives 0xE7 and 0x28, so 0xE728.
      division = ((0x100 - fps) & 0xFF) << 8 | tpf;
    } else if (word == "--no-end") {
      auto_end = false;
    } else if (word == "track") {
      tracks.emplace_back();
    } else {
      size_t colon = word.find(':');
      uint32_t delta;
      if (colon == std::string::npos ||
          !words_number(word.substr(0, colon).c_str(), 0x0FFFFFFF, &delta)) {
        return control_bad_words("bad item '" + word + "' (track or DELTA:EVENT)");
      }
      std::string event = word.substr(colon + 1);
      // Looked up afresh for each item, since adding a track can move the others in memory.
      TrackWriter& track = tracks.back();
      uint32_t tempo;
      if (event == "note") {
        track.channel(delta, 0x90, std::string("\x3C\x64", 2));
      } else if (event == "off") {
        track.channel(delta, 0x80, std::string("\x3C\x40", 2));
      } else if (event == "program") {
        track.channel(delta, 0xC0, std::string("\x05", 1));
      } else if (event.rfind("tempo:", 0) == 0 &&
                 words_number(event.substr(6).c_str(), 0xFFFFFF, &tempo) && tempo > 0) {
        std::string meta("\xFF\x51\x03", 3);
        put_big(&meta, tempo, 3);
        track.other(delta, meta);
      } else if (event == "sysex") {
        track.other(delta, std::string("\xF0\x03\x7E\x01\xF7", 5));
      } else if (event == "text") {
        // The literal is split because "d" and "e" are hex digits: joined, they would be read as
        // part of the \x04 escape.
        track.other(delta, std::string("\xFF\x01\x04"
                                       "demo",
                                       7));
      } else if (event == "end") {
        // The explicit length keeps the final zero byte, at which a plain C string would stop.
        track.other(delta, std::string("\xFF\x2F\x00", 3));
        track.ended = true;
      } else {
        return control_bad_words("bad event '" + event +
                                 "' (note, off, program, tempo:MICROSECONDS, sysex, text, end)");
      }
    }
  }
  if (format == 0xFFFFFFFF) {
    format = tracks.size() > 1 ? 1 : 0;
  }
  std::string bytes = "MThd";
  put_big(&bytes, 6, 4);
  put_big(&bytes, format, 2);
  put_big(&bytes, static_cast<uint32_t>(tracks.size()), 2);
  put_big(&bytes, division, 2);
  for (TrackWriter& track : tracks) {
    // Delta 0 ends the track at its last event. This must precede the length below, which counts
    // the end event too.
    if (auto_end && !track.ended) {
      track.other(0, std::string("\xFF\x2F\x00", 3));
    }
    bytes += "MTrk";
    put_big(&bytes, static_cast<uint32_t>(track.bytes.size()), 4);
    bytes += track.bytes;
  }
  return write_file(words[0], bytes) ? NIMBA_EXIT_OK : NIMBA_EXIT_FAILED;
}
