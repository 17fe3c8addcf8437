// The card line of a load and of `status`: the Sound Blaster, the MPU-401 and the OPL that
// answered, and what the card dropped since, in parts broken at a comma to fit a DOS screen.
#include "card.h"
#include "platform.h"
#include "text.h"

namespace {

// A full 80-column line would wrap by itself on a DOS screen; a part that does not fit goes on
// a line of its own, under the first part.
const uint16_t LINE_WIDTH = 79;
const char LINE_START[] = "card: ";
const char INDENT[] = "      ";
static_assert(sizeof INDENT == sizeof LINE_START, "continued lines begin under the first part");
const uint16_t LINE_START_LENGTH = sizeof LINE_START - 1;
const uint16_t PART_MAX = 64;

// The Sound Blasters by kind (SB_FIRST to SB_16).
const char* const sb_names[] = {"", "Sound Blaster", "Sound Blaster 2.0", "Sound Blaster Pro",
                                "Sound Blaster 16"};
static_assert(sizeof sb_names / sizeof sb_names[0] == SB_16 + 1, "a name per Sound Blaster");

// The kind that BLASTER's T names (T1 the first Sound Blaster, T3 the 2.0, T2, T4 and T5 a Pro,
// T6 a 16), 0 for a T that names none.
uint16_t type_kind(uint16_t type) {
  static const uint8_t kinds[] = {0, SB_FIRST, SB_PRO, SB_2, SB_PRO, SB_PRO, SB_16};
  return type < sizeof kinds ? kinds[type] : 0;
}

// Prints one part of the line after those before it (`column` characters of the line so far).
void put_part(uint16_t* column, const char* part) {
  uint16_t length = static_cast<uint16_t>(text_length(part));
  if (*column == 0) {
    plat_printf("%s%s", LINE_START, part);
    *column = static_cast<uint16_t>(LINE_START_LENGTH + length);
  } else if (*column + 2 + length > LINE_WIDTH) {
    plat_printf(",\n%s%s", INDENT, part);
    *column = static_cast<uint16_t>(LINE_START_LENGTH + length);
  } else {
    plat_printf(", %s", part);
    *column = static_cast<uint16_t>(*column + 2 + length);
  }
}

}  // namespace

void card_print(const Card* card) {
  if (card->reason == CARD_NOT_WANTED) {
    plat_printf("%snone (--no-card)\n", LINE_START);
    return;
  }
  char part[PART_MAX];
  uint16_t column = 0;
  if (card->reason == CARD_FOUND) {
    uint16_t kind = card_sb_kind(card->dsp_version);
    unsigned major = card->dsp_version >> 8;
    unsigned minor = card->dsp_version & 0xFF;
    // A T that names another card than the DSP's is named; the DSP decides.
    if (card->blaster_type != 0 && type_kind(card->blaster_type) != kind) {
      plat_snprintf(part, sizeof part, "%s (DSP %u.%02u, BLASTER says T%X) at 0x%X", sb_names[kind],
                    major, minor, card->blaster_type, card->base);
    } else {
      plat_snprintf(part, sizeof part, "%s (DSP %u.%02u) at 0x%X", sb_names[kind], major, minor,
                    card->base);
    }
    put_part(&column, part);
    if (card->mixer_kind == MIXER_NONE) {
      put_part(&column, "no mixer");
    }
  } else if (card->reason == CARD_NO_DSP) {
    plat_snprintf(part, sizeof part, "no Sound Blaster at 0x%X", card->base);
    put_part(&column, part);
  } else {
    put_part(&column, card->reason == CARD_BAD_SETTING
                          ? "no Sound Blaster (BLASTER names no base port)"
                          : "no Sound Blaster");
  }
  if (card->has_mpu) {
    plat_snprintf(part, sizeof part, "MPU-401 at 0x%X", card->mpu);
    put_part(&column, part);
  } else {
    put_part(&column, "no MPU-401");
  }
  if (card->opl != OPL_NONE) {
    plat_snprintf(part, sizeof part, "OPL%u at 0x%X", card->opl, OPL_PORT);
    put_part(&column, part);
  } else {
    put_part(&column, "no OPL");
  }
  if (card->midi_dropped != 0) {
    plat_snprintf(part, sizeof part, "%u MIDI bytes dropped", card->midi_dropped);
    put_part(&column, part);
  }
  if (card->opl_dropped != 0) {
    plat_snprintf(part, sizeof part, "%u second-bank OPL writes dropped", card->opl_dropped);
    put_part(&column, part);
  }
  plat_printf("\n");
}
