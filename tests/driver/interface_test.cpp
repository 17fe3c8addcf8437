// NIMBA's interface as its published table gives it, number by number, against the constants the
// programs, the stand-in and the fakes are all built from: a wrong constant passes every other
// test, because each side reads the same header.
#include <gtest/gtest.h>
#include <stddef.h>

#include "driver.h"

namespace {

struct Constant {
  const char* name;
  uint32_t code;       // the constant as the code defines it
  uint32_t published;  // the number the interface publishes
};

#define CONSTANT(name, published) \
  { #name, name, published }

TEST(DriverInterface, FunctionNumbers) {
  const Constant functions[] = {
      CONSTANT(GET_INSTALLED_DRIVERS, 0x0001),
      CONSTANT(GET_FM_ENTRY, 0x0002),
      CONSTANT(GET_ACTIVE_MUSIC, 0x0003),
      CONSTANT(GET_MUSIC_BUFFER, 0x0005),
      CONSTANT(FM_LOAD, 0x0100),
      CONSTANT(FM_PLAY, 0x0101),
      CONSTANT(FM_STOP, 0x0102),
      CONSTANT(FM_PAUSE, 0x0103),
      CONSTANT(FM_CONTINUE, 0x0104),
      CONSTANT(FM_STATUS, 0x0105),
      CONSTANT(AUX_GET_VOLUME, 0x0400),
      CONSTANT(AUX_SET_VOLUME, 0x0401),
      CONSTANT(AUX_DEFINE_ACTION, 0x0410),
      CONSTANT(AUX_START, 0x0411),
      CONSTANT(AUX_STOP, 0x0412),
      CONSTANT(AUX_PAUSE, 0x0413),
      CONSTANT(AUX_CONTINUE, 0x0414),
      CONSTANT(AUX_GET_ACTION_STATE, 0x0415),
      CONSTANT(AUX_GET_PAN_POSITION, 0x0416),
      CONSTANT(MIDI_LOAD, 0x0500),
      CONSTANT(MIDI_PLAY, 0x0501),
      CONSTANT(MIDI_STOP, 0x0502),
      CONSTANT(MIDI_PAUSE, 0x0503),
      CONSTANT(MIDI_CONTINUE, 0x0504),
      CONSTANT(MIDI_SET_FORMAT, 0x0506),
  };
  for (const Constant& function : functions) {
    EXPECT_EQ(function.code, function.published) << function.name;
  }
}

// What the driver checks of each function before it serves it, and what the stand-in reads under
// its shared lock, as the interface publishes them: the sub-driver of the function's group (the
// high byte of its number), whether AX holds a source that is taken only 0..5, and whether the
// function only looks. Numbers in a group that name no function need its sub-driver all the same.
TEST(DriverInterface, WhatEachFunctionNeeds) {
  const struct {
    const char* name;
    uint16_t function;
    uint16_t sub_driver;  // 0x01 FM, 0x08 mixer, 0x10 MIDI
    bool reads_source;
    bool look;
  } rows[] = {
      {"GET_INSTALLED_DRIVERS", GET_INSTALLED_DRIVERS, 0, false, true},
      {"GET_FM_ENTRY", GET_FM_ENTRY, 0, false, true},
      {"GET_ACTIVE_MUSIC", GET_ACTIVE_MUSIC, 0, false, true},
      {"GET_MUSIC_BUFFER", GET_MUSIC_BUFFER, 0, false, true},
      {"FM_LOAD", FM_LOAD, 0x01, false, false},
      {"FM_PLAY", FM_PLAY, 0x01, false, false},
      {"FM_STOP", FM_STOP, 0x01, false, false},
      {"FM_PAUSE", FM_PAUSE, 0x01, false, false},
      {"FM_CONTINUE", FM_CONTINUE, 0x01, false, false},
      {"FM_STATUS", FM_STATUS, 0x01, false, true},
      {"AUX_GET_VOLUME", AUX_GET_VOLUME, 0x08, true, true},
      {"AUX_SET_VOLUME", AUX_SET_VOLUME, 0x08, true, false},
      {"AUX_DEFINE_ACTION", AUX_DEFINE_ACTION, 0x08, false, false},
      {"AUX_START", AUX_START, 0x08, false, false},
      {"AUX_STOP (0..5 or 0xFFFF)", AUX_STOP, 0x08, false, false},
      {"AUX_PAUSE", AUX_PAUSE, 0x08, false, false},
      {"AUX_CONTINUE", AUX_CONTINUE, 0x08, false, false},
      {"AUX_GET_ACTION_STATE", AUX_GET_ACTION_STATE, 0x08, true, true},
      {"AUX_GET_PAN_POSITION", AUX_GET_PAN_POSITION, 0x08, true, true},
      {"MIDI_LOAD", MIDI_LOAD, 0x10, false, false},
      {"MIDI_PLAY", MIDI_PLAY, 0x10, false, false},
      {"MIDI_STOP", MIDI_STOP, 0x10, false, false},
      {"MIDI_PAUSE", MIDI_PAUSE, 0x10, false, false},
      {"MIDI_CONTINUE", MIDI_CONTINUE, 0x10, false, false},
      {"MIDI_SET_FORMAT", MIDI_SET_FORMAT, 0x10, false, false},
      // Numbers of no function.
      {"0x0000", 0x0000, 0, false, false},
      {"0x0004", 0x0004, 0, false, false},
      {"0x0106", 0x0106, 0x01, false, false},
      {"0x01FF", 0x01FF, 0x01, false, false},
      {"0x0200", 0x0200, 0, false, false},
      {"0x0300", 0x0300, 0, false, false},
      {"0x0402", 0x0402, 0x08, false, false},
      {"0x0417", 0x0417, 0x08, false, false},
      {"0x0505", 0x0505, 0x10, false, false},
      {"0x0507", 0x0507, 0x10, false, false},
      {"0x0600", 0x0600, 0, false, false},
      {"0xFF01", 0xFF01, 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(function_group_sub_driver(static_cast<uint8_t>(row.function >> 8)), row.sub_driver);
    EXPECT_EQ(function_reads_source(row.function), row.reads_source);
    EXPECT_EQ(function_is_look(row.function), row.look);
  }
  // Every function the code catalogues is one of those above.
  for (const FunctionRow& function : FUNCTION_ROWS) {
    bool published = false;
    for (const auto& row : rows) {
      published = published || (row.function == function.number && row.name[0] != '0');
    }
    EXPECT_TRUE(published) << std::hex << function.number;
  }
}

TEST(DriverInterface, MasksSourcesSidesAndAnswers) {
  const Constant values[] = {
      // Sub-driver bits of GET_INSTALLED_DRIVERS and GET_ACTIVE_MUSIC.
      CONSTANT(MASK_FM, 0x01),
      CONSTANT(MASK_AUX, 0x08),
      CONSTANT(MASK_MIDI, 0x10),
      // Source numbers, and AUX_STOP's word for all of them.
      CONSTANT(SOURCE_MASTER, 0),
      CONSTANT(SOURCE_VOICE, 1),
      CONSTANT(SOURCE_MUSIC, 2),
      CONSTANT(SOURCE_CD, 3),
      CONSTANT(SOURCE_LINE, 4),
      CONSTANT(SOURCE_MIC, 5),
      CONSTANT(SOURCE_COUNT, 6),
      CONSTANT(ALL_SOURCES, 0xFFFF),
      // AX of GET_FM_ENTRY and GET_MUSIC_BUFFER.
      CONSTANT(SIDE_SELECT_FM, 0),
      CONSTANT(SIDE_SELECT_MIDI, 4),
      // The FM base rate word in the buffer GET_MUSIC_BUFFER hands out.
      CONSTANT(BUFFER_BASE_RATE_OFFSET, 12),
      // A load while that side's music is active.
      CONSTANT(LOAD_ALREADY_ACTIVE, 27),
      // ActionBlock types and AUX_GET_ACTION_STATE's answers.
      CONSTANT(ACTION_IDLE, 0),
      CONSTANT(ACTION_FADE, 1),
      CONSTANT(ACTION_PAN, 2),
      // The FM music driver's entry functions.
      CONSTANT(ENTRY_SET_DIVISOR, 4),
      CONSTANT(ENTRY_TRANSPOSE, 5),
      CONSTANT(ENTRY_SET_REPEAT, 15),
      // Where the locator looks for the signature, and the timer's input clock.
      CONSTANT(SIGNATURE_OFFSET, 0x0103),
      CONSTANT(NIMBA_SIGNATURE_LENGTH, 5),
      CONSTANT(TIMER_CLOCK, 1193180),
  };
  for (const Constant& value : values) {
    EXPECT_EQ(value.code, value.published) << value.name;
  }
  EXPECT_STREQ(NIMBA_SIGNATURE, "NIMBA");
}

// Where both music kinds have a function, the MIDI number is the FM number plus 0x0400.
TEST(DriverInterface, MidiFunctionsFollowTheFmOnes) {
  const uint16_t pairs[][2] = {{FM_LOAD, MIDI_LOAD},
                               {FM_PLAY, MIDI_PLAY},
                               {FM_STOP, MIDI_STOP},
                               {FM_PAUSE, MIDI_PAUSE},
                               {FM_CONTINUE, MIDI_CONTINUE}};
  for (const auto& pair : pairs) {
    EXPECT_EQ(pair[1], pair[0] + 0x0400) << std::hex << pair[0];
  }
}

// Seven 16-bit words in this order, 14 bytes handed over by far address.
TEST(DriverInterface, ActionBlockLayout) {
  const struct {
    const char* name;
    size_t code;
    size_t published;
  } fields[] = {
      {"type", offsetof(ActionBlock, type), 0},
      {"source", offsetof(ActionBlock, source), 2},
      {"yoyo", offsetof(ActionBlock, yoyo), 4},
      {"duration", offsetof(ActionBlock, duration), 6},
      {"repeat", offsetof(ActionBlock, repeat), 8},
      {"begin", offsetof(ActionBlock, begin), 10},
      {"end", offsetof(ActionBlock, end), 12},
  };
  for (const auto& field : fields) {
    EXPECT_EQ(field.code, field.published) << field.name;
  }
  EXPECT_EQ(sizeof(ActionBlock), 14u);
  ActionBlock block = {};
  EXPECT_EQ(sizeof block.type, 2u);
  EXPECT_EQ(sizeof block.end, 2u);
}

}  // namespace
