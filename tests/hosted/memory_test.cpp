// The simulated real-mode view: near-address windows, far reads, vectors and interrupts.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "driver.h"
#include "hosted.h"
#include "nimba.h"
#include "platform.h"
#include "support/temp_folder.h"

namespace {

// The stand-in keeps its state in a file: each test process gets its own, away from the user's.
class PrivateState : public testing::Environment {
 public:
  // GoogleTest sets up global environments before the first test, so NIMBA_STATE is in place
  // before any platform call a test makes. The final 1 lets the new path replace a value inherited
  // from the user's shell.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    setenv("NIMBA_STATE", folder_.file("state").c_str(), 1);
  }

 private:
  // A member rather than a local of SetUp, so the folder object outlives the tests that use the
  // state file.
  test_support::TempFolder folder_{"hosted-state"};
};
// Registration has to come before RUN_ALL_TESTS, and initializing a namespace-scope variable does
// that. GoogleTest takes ownership of the object, so nothing here may delete it.
testing::Environment* const private_state = testing::AddGlobalTestEnvironment(new PrivateState);

std::string read_far(uint16_t segment, uint16_t offset, uint16_t count) {
  // The buffer starts as 0x55 bytes rather than zeros, so a read that leaves bytes untouched
  // cannot pass for one that gave zeros.
  std::string bytes(count, '\x55');
  plat_read_far(FarAddress{segment, offset}, &bytes[0], count);
  return bytes;
}

TEST(NearAddress, OneStableOffsetPerObject) {
  static char first[NEAR_WINDOW] = "first";
  static char second[NEAR_WINDOW] = "second";
  uint16_t a = plat_near_address(first, NEAR_WINDOW);
  uint16_t b = plat_near_address(second, NEAR_WINDOW);
  EXPECT_NE(a, b);
  EXPECT_EQ(plat_near_address(first, NEAR_WINDOW), a);
  EXPECT_EQ(plat_near_address(second, NEAR_WINDOW), b);
  // The inner pointer is asked about twice because it must be as stable as the outer one, although
  // it lies within the memory of `first`.
  EXPECT_EQ(plat_near_address(first + 1, NEAR_WINDOW - 1),
            plat_near_address(first + 1, NEAR_WINDOW - 1));
  EXPECT_NE(plat_near_address(first + 1, NEAR_WINDOW - 1), a)
      << "a pointer inside an object is its own window";
}

TEST(NearAddress, FarReadsTheObjectThroughTheDataSegment) {
  static char name[NEAR_WINDOW] = "SONGS\\TUNE.MID";
  static char shifted[] = "ABCDEF";
  uint16_t segment = plat_data_segment();
  // The 14 characters and the terminating zero make 15 bytes. Adding 6 to the offset in the next
  // check skips "SONGS\", so four bytes from there are "TUNE".
  EXPECT_EQ(read_far(segment, plat_near_address(name, sizeof name), 15),
            std::string("SONGS\\TUNE.MID", 15));
  EXPECT_EQ(read_far(segment, plat_near_address(name, sizeof name) + 6, 4), "TUNE");
  // `shifted` takes 7 bytes with its zero. From its third character 5 remain, "CDEF" and the zero,
  // and the window starts there rather than at 'A'.
  EXPECT_EQ(read_far(segment, plat_near_address(shifted + 2, sizeof shifted - 2), 5),
            std::string("CDEF", 5));

  // The driver reads while the program changes the object: it sees the present bytes.
  name[0] = 'X';
  EXPECT_EQ(read_far(segment, plat_near_address(name, sizeof name), 2), "XO");
}

TEST(NearAddress, BytesOutsideEveryWindowReadAsZero) {
  static unsigned char last[NEAR_WINDOW];
  memset(last, 0xAB, sizeof last);
  uint16_t segment = plat_data_segment();
  uint16_t start = plat_near_address(last, sizeof last);
  std::string zeros(8, '\0');
  EXPECT_EQ(read_far(segment, 0, 8), zeros) << "below the first window";
  EXPECT_EQ(read_far(segment, NEAR_FIRST_OFFSET - 8, 8), zeros);
  // The window's last byte is the object's; the next offset lies in no window handed out.
  EXPECT_EQ(read_far(segment, start + NEAR_WINDOW - 1, 2), std::string("\xAB\0", 2));
  EXPECT_EQ(read_far(segment, 0xFFF8, 8), zeros) << "the end of the segment";
}

// Program-wide objects like those the programs hand to the driver.
char short_name[6] = "TUNE.";
ActionBlock block;

TEST(NearAddress, AReadPastTheObjectGivesZeroBytes) {
  // The stand-in reads a name as one block of its longest length.
  std::string name =
      read_far(plat_data_segment(), plat_near_address(short_name, sizeof short_name), 129);
  // The 6 bytes of the object come first, its own zero included, and the other 123 of the 129 must
  // be zeros rather than whatever follows short_name in memory.
  EXPECT_EQ(name, std::string("TUNE.", 6) + std::string(123, '\0'));
  block.type = ACTION_FADE;
  block.end = 0x1234;
  // The block is seven 16-bit words, 14 bytes, low byte first. `type` is at byte 0, so 1 reads as
  // 01 00; `end` is the seventh word, at byte 12, so 0x1234 reads as 34 12. The last 6 of the 20
  // bytes lie past the object.
  std::string bytes = read_far(plat_data_segment(), plat_near_address(&block, sizeof block), 20);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(bytes.substr(12, 2), std::string("\x34\x12", 2));
  EXPECT_EQ(bytes.substr(14), std::string(6, '\0'));
}

TEST(NearAddress, AnObjectHandedOverAgainShowsItsNewSize) {
  static char text[16] = "SONG.MID";
  uint16_t offset = plat_near_address(text, 5);
  // Only 5 bytes were handed over, so the 'M' that follows in the array must read as zero. The
  // next call widens the same window to 9 bytes and the whole name shows.
  EXPECT_EQ(read_far(plat_data_segment(), offset, 8), std::string("SONG.\0\0\0", 8));
  EXPECT_EQ(plat_near_address(text, 9), offset) << "the same object keeps its window";
  EXPECT_EQ(read_far(plat_data_segment(), offset, 9), std::string("SONG.MID\0", 9));
}

// The state file is fresh: the stand-in is loaded with its defaults, on DEFAULT_VECTOR.
TEST(Vectors, OnlyTheStandInsVectorLeadsToItsSignature) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int vector = 0; vector < 256; vector++) {
    FarAddress handler = plat_read_vector(static_cast<uint8_t>(vector));
    if (vector == DEFAULT_VECTOR) {
      EXPECT_NE(handler.segment, 0) << "vector " << vector;
      // The signature is looked up at a fixed offset in the handler's segment; the handler's own
      // offset plays no part.
      EXPECT_EQ(read_far(handler.segment, SIGNATURE_OFFSET, NIMBA_SIGNATURE_LENGTH),
                NIMBA_SIGNATURE);
    } else {
      EXPECT_EQ(handler.segment, 0) << "vector " << vector;
      EXPECT_EQ(handler.offset, 0) << "vector " << vector;
    }
  }
}

TEST(FarMemory, ZeroBytesOutsideTheStandInAndOffsetsWrapInTheirSegment) {
  // Two of these reads also cross the end of their segment: 0xFFF0 after 16 bytes and 0xFFFF after
  // one.
  const FarAddress elsewhere[] = {{0, 0}, {0xFFFF, 0xFFF0}, {0x1234, 0xFFFF}, {0x0040, 0x006C}};
  for (FarAddress at : elsewhere) {
    EXPECT_EQ(read_far(at.segment, at.offset, 0x40), std::string(0x40, '\0'))
        << std::hex << at.segment << ":" << at.offset;
  }
  // A read that runs past offset 0xFFFF goes on at offset 0 of the same segment.
  uint16_t driver = plat_read_vector(DEFAULT_VECTOR).segment;
  // The first byte comes from offset 0xFFFF and the rest from offset 0 on, so the signature starts
  // at 1 + SIGNATURE_OFFSET in the result.
  std::string bytes = read_far(driver, 0xFFFF, 1 + SIGNATURE_OFFSET + NIMBA_SIGNATURE_LENGTH);
  EXPECT_EQ(bytes.substr(1 + SIGNATURE_OFFSET), NIMBA_SIGNATURE);
}

TEST(Interrupts, AnUnhookedVectorChangesNoRegister) {
  for (int vector = 0; vector < 256; vector++) {
    if (vector == DEFAULT_VECTOR) {
      continue;
    }
    // Each register holds a different value, so a swap would show too. The carry starts at 1,
    // since a carry that was already clear would prove nothing.
    DriverRegs regs = {0x0401, 0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x1357, 1};
    plat_driver_interrupt(static_cast<uint8_t>(vector), &regs);
    EXPECT_EQ(regs.ax, 0x0401) << "vector " << vector;
    EXPECT_EQ(regs.bx, 0x1234);
    EXPECT_EQ(regs.cx, 0x5678);
    EXPECT_EQ(regs.dx, 0x9ABC);
    EXPECT_EQ(regs.si, 0xDEF0);
    EXPECT_EQ(regs.di, 0x1357);
    EXPECT_EQ(regs.cflag, 0) << "an IRET leaves the carry clear";
  }
}

TEST(FarCall, AnUnknownEntryEndsTheRun) {
  DriverRegs regs = {};
  // EXPECT_EXIT runs the call in a child process, so ending the run does not end the test program.
  // The text is matched against what the child writes to standard error.
  EXPECT_EXIT(plat_far_call(FarAddress{0x0000, 0x0000}, &regs),
              testing::ExitedWithCode(EXIT_PLATFORM_FAULT), "far call to 0000:0000");
}

struct PrintCase {
  const char* label;
  size_t size;
  const char* expected;
};

TEST(Console, SnprintfCutsAndTerminates) {
  const PrintCase cases[] = {
      {"fits", 40, "Error 0519 - -5|  7|00ff|AB|x%|ab  |"},
      {"cut", 8, "Error 0"},
      {"one byte", 1, ""},
  };
  for (const PrintCase& c : cases) {
    // 48 bytes is more than the largest size in the table, 40, so buffer[c.size] stays inside the
    // array. The 'Z' fill shows whether that byte was written.
    char buffer[48];
    memset(buffer, 'Z', sizeof buffer);
    // The full text is 36 characters and fits in 40. A size of 8 leaves 7 characters, "Error 0",
    // and the zero; a size of 1 leaves room for the zero alone.
    plat_snprintf(buffer, c.size, "Error %02d%02d - %d|%3u|%04x|%X|%c%%|%-4s|", 5, 19, -5, 7u, 255u,
                  0xABu, 'x', "ab");
    EXPECT_STREQ(buffer, c.expected) << c.label;
    EXPECT_EQ(buffer[c.size], 'Z') << c.label << ": nothing past the size";
  }
}

}  // namespace
