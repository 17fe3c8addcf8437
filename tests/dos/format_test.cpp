// The DOS printf subset, built for the host, against the host's printf: every format the
// programs print, over the range of values they print it with.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dos/probe/probe_cases.h"
#include "format.h"

namespace {

// The largest buffer the tests format into.
const size_t ROOM = 200;

// Runs format_into on a buffer filled with '#' and returns the text up to the first zero byte.
// `size` must not exceed ROOM, because buffer[size] is the guard byte; that is why the buffer has
// one byte more than ROOM.
std::string dos_format(size_t size, const char* format, ...) {
  char buffer[ROOM + 1];
  memset(buffer, '#', sizeof buffer);
  va_list args;
  va_start(args, format);
  format_into(buffer, size, format, args);
  va_end(args);
  // Nothing may be written past `size` bytes.
  EXPECT_EQ(buffer[size], '#') << format;
  // With size 0 the buffer should still be all '#', with no zero byte to end a string, so the
  // buffer must not be read as text.
  return size == 0 ? std::string() : std::string(buffer);
}

// The reference side: vsnprintf cuts to size - 1 characters and adds the zero byte. Only the text
// is returned, so vsnprintf's own count is not compared.
std::string host_format(size_t size, const char* format, ...) {
  char buffer[ROOM + 1] = "";
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
  return size == 0 ? std::string() : std::string(buffer);
}

// The integer conversions with the flags and widths the programs use, and a few more.
const char* const signed_formats[] = {"%d",  "%-3d", "%02d", "%-6d", "%5d",  "%05d",
                                      "%0d", "%1d",  "%-1d", "%i",   "%-12d"};
// A width is a minimum: 65535 under %04X gives FFFF, and 65536 gives 10000, all five digits.
const char* const unsigned_formats[] = {"%u",  "%x",   "%X",   "%04X", "%02x", "%-4x",
                                        "%8X", "%-3u", "%05u", "%1x",  "%02X"};
// Edges of the byte, 16-bit and 32-bit ranges the programs print.
const int signed_values[] = {
    0,    1,   -1,   9,     10,     -10,   99,     100,    255,        256,
    -255, 999, 1000, 32767, -32768, 65535, -65536, 123456, 2147483647, -2147483647 - 1};
// 9 to 10 and 15 to 16 add a digit in decimal and in hex, 0xBEEF and 0xABCD tell %x from %X, and
// values from 0x80000000 up would turn negative if taken as signed.
const unsigned unsigned_values[] = {0u,    1u,      9u,          10u,         15u,        16u,
                                    255u,  256u,    4095u,       65535u,      65536u,     0xBEEFu,
                                    0x1Fu, 0xABCDu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

// The sign counts towards the width and comes before padding zeros: -10 under %05d is -0010.
TEST(FormatSubset, SignedConversionsMatchHost) {
  for (const char* format : signed_formats) {
    for (int value : signed_values) {
      EXPECT_EQ(dos_format(ROOM, format, value), host_format(ROOM, format, value))
          << format << " with " << value;
    }
  }
}

TEST(FormatSubset, UnsignedConversionsMatchHost) {
  for (const char* format : unsigned_formats) {
    for (unsigned value : unsigned_values) {
      EXPECT_EQ(dos_format(ROOM, format, value), host_format(ROOM, format, value))
          << format << " with " << value;
    }
  }
}

TEST(FormatSubset, LengthModifiersMatchHost) {
  // 65536 has its low 16 bits clear, so a conversion that dropped the upper half would print 0.
  for (long value : {0L, -1L, 2147483647L, -2147483647L - 1, 65536L}) {
    EXPECT_EQ(dos_format(ROOM, "%ld|%-8ld", value, value),
              host_format(ROOM, "%ld|%-8ld", value, value))
        << value;
    // The host's long may have 64 bits, where -1 would print sixteen f digits; the mask keeps the
    // value to 32 bits, ffffffff.
    EXPECT_EQ(dos_format(ROOM, "%lx", static_cast<unsigned long>(value) & 0xFFFFFFFFul),
              host_format(ROOM, "%lx", static_cast<unsigned long>(value) & 0xFFFFFFFFul))
        << value;
  }
  // The h modifier narrows the promoted int to 16 bits: 65535 prints as "-1 65535", and 70000 as
  // "4464 4464".
  for (int value : {0, 1, -1, 32767, -32768, 65535, 70000}) {
    EXPECT_EQ(dos_format(ROOM, "%hd %hu", value, value), host_format(ROOM, "%hd %hu", value, value))
        << value;
  }
}

TEST(FormatSubset, TextsAndCharactersMatchHost) {
  // Widths pad but do not cut: "Master" under %3s keeps its six letters, while "" under %6s gives
  // six spaces.
  const char* const formats[] = {"%s", "%-6s", "%-3s", "%6s", "%3s", "%1s", "[%-10s]"};
  const char* const texts[] = {"", "ON", "OFF", "Mic", "Master", "Voice", "MUSIC FADE", "a b"};
  for (const char* format : formats) {
    for (const char* text : texts) {
      EXPECT_EQ(dos_format(ROOM, format, text), host_format(ROOM, format, text))
          << format << " with '" << text << "'";
    }
  }
  // Zero is not among the characters: both helpers read up to the first zero byte, so text after
  // it would go uncompared. A '%' passed as an argument must come out as plain text.
  for (int c : {int{'a'}, int{'Z'}, int{' '}, int{'%'}, 8, 0x7F}) {
    for (const char* format : {"%c", "%-3c", "%3c", "<%c>"}) {
      EXPECT_EQ(dos_format(ROOM, format, c), host_format(ROOM, format, c)) << format << " " << c;
    }
  }
}

// The programs' own lines, with several conversions and literal text around them.
TEST(FormatSubset, ProgramLinesMatchHost) {
  struct Line {
    // A label for the failure message, not the format string that was run.
    const char* format;
    std::string dos;
    std::string host;
  };
  // The argument lists differ from line to line, so both texts are made while the array is built.
  // In the fade summary, -50 under %02d already fills the width and gives "-1.-50".
  const Line lines[] = {
      {"status row",
       dos_format(ROOM, "%-6s - L:%-3d R:%-3d PAN:%-3s %sFADE:%-3s", "Voice", 128, 7, "ON", "(64) ",
                  "OFF"),
       host_format(ROOM, "%-6s - L:%-3d R:%-3d PAN:%-3s %sFADE:%-3s", "Voice", 128, 7, "ON",
                   "(64) ", "OFF")},
      {"error line", dos_format(ROOM, "Error %02d%02d - %s: '%s'\n", 3, 0, "Bad number", "abc"),
       host_format(ROOM, "Error %02d%02d - %s: '%s'\n", 3, 0, "Bad number", "abc")},
      {"fade summary",
       dos_format(ROOM, "%s %s: FROM %d,%d TO %d,%d, DURATION %d.%02d sec, REPEAT %d, YOYO %s",
                  "MUSIC", "FADE", 150, 90, 255, 255, -1, -50, 3, "ON"),
       host_format(ROOM, "%s %s: FROM %d,%d TO %d,%d, DURATION %d.%02d sec, REPEAT %d, YOYO %s",
                   "MUSIC", "FADE", 150, 90, 255, 255, -1, -50, 3, "ON")},
      {"percent", dos_format(ROOM, "Tempo changed to %d%%.\n", -50),
       host_format(ROOM, "Tempo changed to %d%%.\n", -50)},
      {"music error", dos_format(ROOM, "Error M1006: Command not allowed for %s music.", "MIDI"),
       host_format(ROOM, "Error M1006: Command not allowed for %s music.", "MIDI")},
      {"no conversion", dos_format(ROOM, "Music restarted.\n"),
       host_format(ROOM, "Music restarted.\n")},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(line.dos, line.host) << line.format;
  }
}

TEST(FormatSubset, ProbeCasesMatchHost) {
  for (const probe::NumberCase& c : probe::number_cases) {
    // Passing the value twice serves formats with one or two conversions; printf ignores arguments
    // left over.
    EXPECT_EQ(dos_format(ROOM, c.format, c.value, c.value),
              host_format(ROOM, c.format, c.value, c.value))
        << c.format;
  }
  for (const probe::TextCase& c : probe::text_cases) {
    EXPECT_EQ(dos_format(ROOM, c.format, c.text, c.text),
              host_format(ROOM, c.format, c.text, c.text))
        << c.format;
  }
}

// Output that does not fit is cut, and the buffer always ends with a zero byte.
TEST(FormatSubset, CutToTheBufferLikeHost) {
  // The whole text is 18 characters, "abcdef--1234|x   |". Size 1 leaves room for the zero byte
  // alone, 5 gives "abcd", 12 cuts the number to -123, 13 just fits it, and 40 holds everything.
  for (size_t size : {0u, 1u, 2u, 5u, 8u, 11u, 12u, 13u, 40u}) {
    EXPECT_EQ(dos_format(size, "%s-%d|%-4s|", "abcdef", -1234, "x"),
              host_format(size, "%s-%d|%-4s|", "abcdef", -1234, "x"))
        << "size " << size;
  }
}

// Each character reaches the sink once, in order, with no zero byte of its own.
TEST(FormatSubset, SinkGetsEveryCharacterInOrder) {
  std::string seen;
  // A lambda without captures can be passed as a plain function pointer, so the string travels
  // through `context`. push_back would also keep a zero byte, making the comparison below fail.
  auto sink = [](void* context, char c) { static_cast<std::string*>(context)->push_back(c); };
  auto run = [&](const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_text(sink, &seen, format, args);
    va_end(args);
  };
  run("a%sb%dc\n", "xy", 42);
  EXPECT_EQ(seen, host_format(ROOM, "a%sb%dc\n", "xy", 42));
}

}  // namespace
