// Finding NIMBA among the interrupt vectors, and the call gate's handling of a refusal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "fake/fake_platform.h"

namespace {

// One handler as the vector table shows it: the vector, its far address, and what its segment
// holds at offset 0x0103.
struct Handler {
  uint8_t vector;
  FarAddress address;
  std::string signature;
};

struct LocatorCase {
  const char* name;
  std::vector<Handler> handlers;
  // The value find_driver must return, 1 or 0; with 0, the row's vector is never compared.
  int found;
  uint16_t vector;  // when found
};

TEST(FindDriver, ScansVectors0x80To0xBFForTheSignature) {
  const std::vector<LocatorCase> cases = {
      {"nothing hooked", {}, 0, 0},
      {"lowest vector", {{0x80, {0xC000, 0}, "NIMBA"}}, 1, 0x80},
      {"highest vector", {{0xBF, {0xC000, 0}, "NIMBA"}}, 1, 0xBF},
      {"just above the range", {{0xC0, {0xC000, 0}, "NIMBA"}}, 0, 0},
      {"just below the range", {{0x7F, {0xC000, 0}, "NIMBA"}}, 0, 0},
      {"lower case", {{0x90, {0xC000, 0}, "nimba"}}, 1, 0x90},
      {"mixed case", {{0x91, {0xC000, 0}, "NiMbA"}}, 1, 0x91},
      {"further letters after it", {{0x92, {0xC000, 0}, "NIMBAXYZ"}}, 1, 0x92},
      {"cut short by a zero byte", {{0x93, {0xC000, 0}, std::string("NIMB\0", 5)}}, 0, 0},
      {"another text", {{0x94, {0xC000, 0}, "NIMBO"}}, 0, 0},
      {"the lower of two", {{0xA0, {0xC000, 0}, "NIMBA"}, {0x88, {0xD000, 0}, "NIMBA"}}, 1, 0x88},
      {"the handler's offset plays no part", {{0x98, {0xC000, 0x1234}, "NIMBA"}}, 1, 0x98},
  };
  for (const LocatorCase& c : cases) {
    // Most rows share segment 0xC000, so a vector or signature left over from the row before could
    // be found again.
    fake::reset();
    for (const Handler& handler : c.handlers) {
      fake::set_vector(handler.vector, handler.address);
      // The text goes to 0x0103 of the handler's segment whatever the handler's own offset: a
      // handler at C000:1234 still has its signature at C000:0103.
      fake::poke(FarAddress{handler.address.segment, 0x0103}, handler.signature);
    }
    EXPECT_EQ(find_driver("NIMBA", 5), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(driver_vector, c.vector) << c.name;
    }
    EXPECT_TRUE(fake::calls.empty()) << c.name << ": looking makes no driver call";
  }
}

// The class is combined with the whole of AX, not just its low byte: 19 (0x13) gives 0x0513, and
// 0x0203 gives 0x0703 rather than 0x0503.
TEST(AuxCall, ARefusalBecomesAClassFiveCode) {
  const struct {
    uint16_t ax;
    uint16_t code;
  } cases[] = {{19, 0x0513}, {1, 0x0501}, {0x0203, 0x0703}};
  for (const auto& c : cases) {
    fake::reset();
    fake::install_driver(0x80);
    ASSERT_EQ(find_driver("NIMBA", 5), 1);
    // The fake clears the carry before it runs this, so a refusal has to set cflag itself. The
    // lambda refers to c, so it must not outlive this pass of the loop.
    fake::driver = [&](DriverRegs& regs) {
      regs.ax = c.ax;
      regs.cflag = 1;
    };
    uint16_t err_code = 0xAAAA;
    EXPECT_EQ(aux_call(AUX_SET_VOLUME, &err_code), 1);
    EXPECT_EQ(err_code, c.code) << "AX " << c.ax;
    ASSERT_EQ(fake::calls.size(), 1u);
    EXPECT_EQ(fake::calls[0].vector, 0x80);
    EXPECT_EQ(fake::calls[0].in.bx, AUX_SET_VOLUME);
  }
  // This drops the last refusal, whose c is gone by now. With no driver function set, the fake
  // leaves the carry clear and the call succeeds.
  fake::reset();
  fake::install_driver(0x80);
  ASSERT_EQ(find_driver("NIMBA", 5), 1);
  uint16_t err_code = 0xAAAA;
  EXPECT_EQ(aux_call(AUX_START, &err_code), 0);
  EXPECT_EQ(err_code, 0xAAAA) << "a call that succeeds leaves err_code alone";
}

}  // namespace
