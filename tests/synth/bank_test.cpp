// The bank reader on bank files made here and on freedoom's GENMIDI, damaged banks refused, and
// the built-in bank complete.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "bank.h"
#include "support/freedoom.h"
#include "support/required.h"
#include "support/temp_folder.h"

namespace {

using test_support::TempFolder;

// The built-in bank as a bank file, each name "Instrument N".
std::string built_in_file() {
  std::string bytes = "#OPL_II#";
  BankInstrument scratch;
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    const BankInstrument* instrument = bank_instrument(nullptr, i, &scratch);
    bytes.append(reinterpret_cast<const char*>(instrument), sizeof *instrument);
  }
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    std::string name = "Instrument " + std::to_string(i);
    bytes += name + std::string(BANK_NAME_SIZE - name.size(), '\0');
  }
  return bytes;
}

// Where instrument `index`'s byte `at` lies in a bank file, and name `index`'s.
size_t instrument_at(int index, int at) {
  return BANK_MAGIC_SIZE + index * BANK_INSTRUMENT_SIZE + at;
}
size_t name_at(int index) {
  return BANK_MAGIC_SIZE + BANK_INSTRUMENTS * BANK_INSTRUMENT_SIZE + index * BANK_NAME_SIZE;
}

class BankTest : public ::testing::Test {
 protected:
  BankFault load(const std::string& bytes, uint16_t* index) {
    std::string path = folder_.file("bank.op2");
    EXPECT_TRUE(test_support::write_file(path, bytes));
    *index = 0xFFFF;
    return bank_load(path.c_str(), &bank_, names_, index);
  }

  TempFolder folder_{"bank-test"};
  Bank bank_;
  char names_[BANK_INSTRUMENTS][BANK_NAME_SIZE];
};

// Every program and percussion note has an instrument that sounds (a carrier that is heard and
// attacks), the percussion ones at fixed notes; written out as a bank file the built-in bank
// reads back as it is.
TEST_F(BankTest, TheBuiltInBankIsComplete) {
  uint16_t index;
  std::string file = built_in_file();
  ASSERT_EQ(file.size(), BANK_FILE_SIZE);
  ASSERT_EQ(load(file, &index), BANK_OK);
  BankInstrument scratch;
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    const BankInstrument* instrument = bank_instrument(nullptr, i, &scratch);
    EXPECT_EQ(memcmp(instrument, &bank_.instruments[i], sizeof *instrument), 0) << i;
    EXPECT_EQ(bank_instrument(&bank_, i, &scratch), &bank_.instruments[i]);
    const BankVoice* voice = &bank_.instruments[i].voices[0];
    EXPECT_LT(voice->carrier[OPERATOR_LEVEL], 0x30) << i;
    EXPECT_GT(voice->carrier[OPERATOR_ATTACK] >> 4, 2) << i;
    EXPECT_EQ((bank_.instruments[i].flags[0] & BANK_FIXED_PITCH) != 0, i >= BANK_PROGRAMS) << i;
    EXPECT_EQ(std::string(names_[i]), "Instrument " + std::to_string(i));
  }
}

// A bank that is short, long, foreign, or holds a value no register takes or a name that is no
// text is refused, with the instrument at fault.
TEST_F(BankTest, DamagedBanksAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    BankFault fault;
    int index;  // -1: none told
  };
  const Case cases[] = {
      {"empty", [](std::string* b) { b->clear(); }, BANK_NO_MAGIC, -1},
      {"magic cut short", [](std::string* b) { b->resize(5); }, BANK_NO_MAGIC, -1},
      {"another magic", [](std::string* b) { (*b)[5] = 'X'; }, BANK_NO_MAGIC, -1},
      {"a byte short", [](std::string* b) { b->pop_back(); }, BANK_WRONG_SIZE, -1},
      {"a byte more", [](std::string* b) { b->push_back('\0'); }, BANK_WRONG_SIZE, -1},
      {"no names", [](std::string* b) { b->resize(name_at(0)); }, BANK_WRONG_SIZE, -1},
      {"half an instrument", [](std::string* b) { b->resize(instrument_at(100, 18)); },
       BANK_WRONG_SIZE, -1},
      {"waveform 8", [](std::string* b) { (*b)[instrument_at(7, 4 + 3)] = 8; }, BANK_BAD_INSTRUMENT,
       7},
      {"carrier level 64", [](std::string* b) { (*b)[instrument_at(130, 4 + 12)] = 0x40; },
       BANK_BAD_INSTRUMENT, 130},
      {"key scale in low bits", [](std::string* b) { (*b)[instrument_at(0, 4 + 4)] = 0x41; },
       BANK_BAD_INSTRUMENT, 0},
      {"second voice's waveform",
       [](std::string* b) { (*b)[instrument_at(50, 20 + 10)] = static_cast<char>(0x80); },
       BANK_BAD_INSTRUMENT, 50},
      {"fixed note 128", [](std::string* b) { (*b)[instrument_at(174, 3)] = char(128); },
       BANK_BAD_INSTRUMENT, 174},
      {"unknown flag", [](std::string* b) { (*b)[instrument_at(3, 0)] = 0x08; },
       BANK_BAD_INSTRUMENT, 3},
      {"note offset 200", [](std::string* b) { (*b)[instrument_at(9, 4 + 14)] = char(200); },
       BANK_BAD_INSTRUMENT, 9},
      {"feedback byte", [](std::string* b) { (*b)[instrument_at(9, 4 + 6)] = 0x40; },
       BANK_BAD_INSTRUMENT, 9},
      {"a name without its zero byte",
       [](std::string* b) { b->replace(name_at(12), BANK_NAME_SIZE, BANK_NAME_SIZE, 'A'); },
       BANK_BAD_NAME, 12},
      {"a control character", [](std::string* b) { (*b)[name_at(174) + 2] = '\x07'; },
       BANK_BAD_NAME, 174},
  };
  for (const Case& c : cases) {
    std::string bytes = built_in_file();
    c.damage(&bytes);
    uint16_t index;
    EXPECT_EQ(load(bytes, &index), c.fault) << c.name;
    if (c.index >= 0) {
      EXPECT_EQ(index, c.index) << c.name;
    }
  }
  uint16_t index;
  EXPECT_EQ(bank_load(folder_.file("missing.op2").c_str(), &bank_, nullptr, &index),
            BANK_CANNOT_OPEN);
  EXPECT_EQ(bank_load(folder_.path().c_str(), &bank_, nullptr, &index), BANK_CANNOT_OPEN);
}

// Freedoom's GENMIDI (Debian's freedoom package): 175 instruments and their names, as the file
// holds them.
TEST_F(BankTest, FreedoomsBankIsRead) {
  std::string problem;
  std::string wad = test_support::freedoom_wad("freedoom2.wad", &problem);
  REQUIRE_TOOLS(problem, "it needs Debian's freedoom package (apt-get download freedoom)");
  std::string lump = test_support::wad_lump(wad, "GENMIDI");
  ASSERT_EQ(lump.size(), 8u + 175 * 36 + 175 * 32);
  uint16_t index;
  ASSERT_EQ(load(lump, &index), BANK_OK) << index;
  int two_voices = 0;
  for (int i = 0; i < 175; i++) {
    std::string name = lump.substr(8 + 175 * 36 + 32 * i, 32);
    name = name.substr(0, name.find('\0'));
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_EQ(std::string(names_[i]), name) << i;
    EXPECT_EQ(
        lump.compare(8 + 36 * i, 36, reinterpret_cast<const char*>(&bank_.instruments[i]), 36), 0)
        << i;
    two_voices += (bank_.instruments[i].flags[0] & BANK_TWO_VOICES) != 0;
  }
  EXPECT_EQ(std::string(names_[0]), "Acoustic Grand Piano");
  EXPECT_EQ(std::string(names_[128]), "Acoustic Bass Drum");
  EXPECT_EQ(std::string(names_[174]), "Open Triangle");
  EXPECT_GT(two_voices, 0);
}

}  // namespace
