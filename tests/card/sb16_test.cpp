// The card's ports one by one: the BLASTER setting, the DSP reset, the MPU-401 and its bounded
// waits, OPL writes with their delays, the PC timer.
#include <gtest/gtest.h>

#include "card.h"
#include "card/fake_ports.h"
#include "sb16.h"

namespace {

struct BlasterCase {
  const char* setting;
  bool found;
  uint16_t base;
  uint16_t mpu;
  uint16_t type;
};

TEST(Blaster, ReadsBaseMpuPortAndType) {
  const BlasterCase cases[] = {
      {"A220 I7 D1 H5 T6", true, 0x220, 0x330, 6},
      {"A240 I5 D1 P300 T4", true, 0x240, 0x300, 4},
      {"a220 p330 t1", true, 0x220, 0x330, 1},
      {"  T6   A280  ", true, 0x280, 0x330, 6},
      {"A220\tP310", true, 0x220, 0x310, 0},
      {"A220 TX", true, 0x220, 0x330, 0},  // the type is a hint: unreadable, it is none
      {"I7 D1 H5 T6", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"A", false, 0, 0, 0},
      {"A0", false, 0, 0, 0},
      {"A2G0 I7", false, 0, 0, 0},
      {"A12345", false, 0, 0, 0},
      {"A220 P", false, 0, 0, 0},
      {"A220 PXYZ", false, 0, 0, 0},
  };
  for (const BlasterCase& c : cases) {
    CardPorts ports = {0, 0, 0};
    EXPECT_EQ(sb_parse_blaster(c.setting, &ports), c.found) << c.setting;
    if (c.found) {
      EXPECT_EQ(ports.base, c.base) << c.setting;
      EXPECT_EQ(ports.mpu, c.mpu) << c.setting;
      EXPECT_EQ(ports.type, c.type) << c.setting;
    }
  }
}

TEST(Dsp, ResetPulsesTheLineAndReadsTheAnswer) {
  fake_ports::reset();
  EXPECT_TRUE(sb_reset_dsp(0x220));
  EXPECT_EQ(fake_ports::writes(), "226=01 226=00");
}

TEST(Dsp, MissingDspIsReportedAfterABoundedWait) {
  fake_ports::Devices devices;
  devices.dsp = false;
  fake_ports::reset(devices);
  EXPECT_FALSE(sb_reset_dsp(0x220));
  EXPECT_LE(fake_ports::reads_of(0x22E), DEVICE_WAIT);
}

TEST(Mpu, EntersUartModeAfterAReset) {
  fake_ports::reset();
  EXPECT_TRUE(mpu_enter_uart(0x330));
  EXPECT_EQ(fake_ports::writes(), "331=ff 331=3f");
  uint16_t stuck = 0;
  const uint8_t note[] = {0x90, 0x3C, 0x64};
  size_t polls = fake_ports::reads_of(0x331);
  EXPECT_EQ(mpu_send(0x330, note, sizeof note, &stuck), 0);
  EXPECT_EQ(fake_ports::midi_bytes(), "90 3c 64");
  EXPECT_EQ(stuck, 0);
  // A ready MPU-401: one status read a byte.
  EXPECT_EQ(fake_ports::reads_of(0x331) - polls, 3u);
}

TEST(Mpu, MissingMpuIsReportedAfterBoundedWaits) {
  fake_ports::Devices devices;
  devices.mpu_present = false;
  fake_ports::reset(devices);
  EXPECT_FALSE(mpu_enter_uart(0x330));
  EXPECT_LE(fake_ports::reads_of(0x331), 2u * DEVICE_WAIT);
  EXPECT_EQ(fake_ports::writes(), "");
}

TEST(Mpu, StuckMpuDropsBytesWithShortWaitsAfterTheFirst) {
  fake_ports::Devices devices;
  devices.mpu_stuck = true;
  fake_ports::reset(devices);
  uint16_t stuck = 0;
  const uint8_t note[] = {0x90, 0x3C, 0x64};
  EXPECT_EQ(mpu_send(0x330, note, 1, &stuck), 1);
  EXPECT_EQ(stuck, 1);
  EXPECT_EQ(fake_ports::reads_of(0x331), DEVICE_WAIT);
  EXPECT_EQ(mpu_send(0x330, note + 1, 2, &stuck), 2);
  EXPECT_EQ(fake_ports::reads_of(0x331), DEVICE_WAIT + 2 * MPU_STUCK_WAIT);
  EXPECT_EQ(fake_ports::writes(), "");
}

TEST(Opl, WritesEachBankWithItsDelays) {
  // At least 3.3 us after the address and 23 us after the data on an OPL2, 2.2 us after each on
  // an OPL3, a microsecond a read.
  const struct {
    bool opl3;
    size_t address_reads;
    size_t data_reads;
  } chips[] = {{false, 4, 23}, {true, 3, 3}};
  for (const auto& chip : chips) {
    fake_ports::reset();
    opl_write(0x0A0, 0x41, chip.opl3);
    EXPECT_EQ(fake_ports::writes(), "388=a0 389=41");
    size_t address_reads = 0;
    size_t data_reads = 0;
    bool after_data = false;
    for (const fake_ports::Access& access : fake_ports::accesses()) {
      if (access.write) {
        after_data = access.port == 0x389;
      } else {
        EXPECT_EQ(access.port, 0x388);
        (after_data ? data_reads : address_reads)++;
      }
    }
    EXPECT_GE(address_reads, chip.address_reads) << chip.opl3;
    EXPECT_GE(data_reads, chip.data_reads) << chip.opl3;
    // The OPL3's writes wait no longer than it needs.
    EXPECT_LE(address_reads + data_reads, chip.opl3 ? 8u : 50u) << chip.opl3;
  }
  fake_ports::reset();
  opl_write(0x1B3, 0x31, true);
  EXPECT_EQ(fake_ports::writes(), "38a=b3 38b=31");
}

// A rate faster than the BIOS's runs in the rate generator mode, whose next count a plain write
// of the count gives; the BIOS rate in the BIOS's square-wave mode.
TEST(Timer, ProgramsChannelZeroAsARateGeneratorOrInTheBiosMode) {
  fake_ports::reset();
  pit_set_divisor(0x1234);
  EXPECT_EQ(fake_ports::writes(), "043=34 040=34 040=12");
  fake_ports::reset();
  pit_next_count(0x14FD);
  EXPECT_EQ(fake_ports::writes(), "040=fd 040=14");
  fake_ports::reset();
  pit_set_divisor(PIT_BIOS_DIVISOR);
  EXPECT_EQ(fake_ports::writes(), "043=36 040=00 040=00");
}

TEST(CardFind, FindsEveryPartAndClearsTheOpl) {
  fake_ports::reset();
  Card card;
  card_find(&card, "A220 I7 D1 H5 T6");
  EXPECT_EQ(card.present, 1);
  EXPECT_EQ(card.reason, CARD_FOUND);
  EXPECT_EQ(card.base, 0x220);
  EXPECT_EQ(card.mpu, 0x330);
  EXPECT_EQ(card.has_mpu, 1);
  EXPECT_EQ(card.opl, OPL_3);
  std::string written = fake_ports::writes();
  // Every register of both banks was cleared, the last of each among them.
  EXPECT_NE(written.find("388=f5 389=00"), std::string::npos);
  EXPECT_NE(written.find("38a=f5 38b=00"), std::string::npos);
}

}  // namespace
