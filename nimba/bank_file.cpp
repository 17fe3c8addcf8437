// Bank files read and checked, for the control programs (`nimba`, NIMBA.COM's install part):
// the driver keeps only what they read.
#include "bank.h"

#include "driver.h"
#include "platform.h"
#include "text.h"

namespace {

// Whether the bytes of one voice fit their registers: waveforms 0 to 7, levels of six bits,
// key scales in their top two bits, feedback and connection (with the pan bits some banks
// keep), and a note offset of at most an octave's multiple that a note can take.
bool voice_fits(const BankVoice* voice) {
  const uint8_t* operators[] = {voice->modulator, voice->carrier};
  for (const uint8_t* op : operators) {
    if (op[OPERATOR_WAVE] > 7 || op[OPERATOR_LEVEL] > 0x3F || (op[OPERATOR_SCALE] & 0x3F) != 0) {
      return false;
    }
  }
  int16_t offset = bank_offset(voice);
  return voice->feedback <= 0x3F && offset >= -128 && offset <= 127;
}

bool read_all(int handle, void* bytes, uint16_t count) {
  return plat_file_read(handle, bytes, count) == count;
}

}  // namespace

BankFault bank_load(const char* name, Bank* bank, char (*names)[BANK_NAME_SIZE], uint16_t* index) {
  int handle = plat_file_open(name);
  if (handle < 0) {
    return BANK_CANNOT_OPEN;
  }
  static const char MAGIC[] = "#OPL_II#";
  uint8_t bytes[BANK_NAME_SIZE];
  BankFault fault = BANK_OK;
  int got = plat_file_read(handle, bytes, BANK_MAGIC_SIZE);
  for (uint16_t i = 0; got >= 0 && i < BANK_MAGIC_SIZE; i++) {
    if (got < BANK_MAGIC_SIZE || bytes[i] != static_cast<uint8_t>(MAGIC[i])) {
      fault = BANK_NO_MAGIC;
    }
  }
  uint16_t at = 0;
  for (; fault == BANK_OK && at < BANK_INSTRUMENTS; at++) {
    BankInstrument* instrument = &bank->instruments[at];
    if (!read_all(handle, instrument, BANK_INSTRUMENT_SIZE)) {
      fault = BANK_WRONG_SIZE;
    } else if (instrument->flags[0] > 7 || instrument->flags[1] != 0 ||
               instrument->fixed_note > 127 || !voice_fits(&instrument->voices[0]) ||
               !voice_fits(&instrument->voices[1])) {
      fault = BANK_BAD_INSTRUMENT;
      *index = at;
    }
  }
  for (at = 0; fault == BANK_OK && at < BANK_INSTRUMENTS; at++) {
    // A name: printable characters, then at least one zero byte.
    if (!read_all(handle, bytes, BANK_NAME_SIZE)) {
      fault = BANK_WRONG_SIZE;
      break;
    }
    uint16_t length = 0;
    while (length < BANK_NAME_SIZE && bytes[length] >= 0x20 && bytes[length] < 0x7F) {
      if (names != nullptr) {
        names[at][length] = static_cast<char>(bytes[length]);
      }
      length++;
    }
    if (length == BANK_NAME_SIZE || bytes[length] != 0) {
      fault = BANK_BAD_NAME;
      *index = at;
    } else if (names != nullptr) {
      names[at][length] = '\0';
    }
  }
  if (fault == BANK_OK && plat_file_read(handle, bytes, 1) != 0) {
    fault = BANK_WRONG_SIZE;
  }
  if (got < 0) {
    fault = BANK_CANNOT_READ;
  }
  plat_file_close(handle);
  return fault;
}

void bank_describe(char* text, uint16_t size, const char* name, BankFault fault, uint16_t index) {
  static const char* const why[] = {"is fine",
                                    "cannot be opened",
                                    "cannot be read",
                                    "is no bank (it does not begin with \"#OPL_II#\")",
                                    "is damaged: it is not as long as a bank of 175 instruments",
                                    "is damaged: instrument %u holds values no OPL takes",
                                    "is damaged: the name of instrument %u is not printable text"};
  plat_snprintf(text, size, "bank '%s' ", name);
  size_t length = text_length(text);
  plat_snprintf(text + length, size - length, why[fault], index);
}
