// NIMBA.COM's card at a load: the BLASTER setting read, the DSP reset and asked its version,
// the mixer tried, the MPU-401 put into UART mode and the OPL found, told OPL2 or OPL3, and
// cleared. Only a load does this, so it stays out of the resident part.
#include "card.h"
#include "ports.h"
#include "sb16.h"

namespace {

// DSP ports as offsets from the base.
const uint16_t DSP_RESET = 0x6;
const uint16_t DSP_READ = 0xA;
const uint16_t DSP_WRITE = 0xC;        // commands; bit 7 set: busy
const uint16_t DSP_READ_STATUS = 0xE;  // bit 7: a byte waits at DSP_READ
const uint8_t DSP_READY = 0xAA;
const uint8_t DSP_BUSY = 0x80;
const uint8_t DSP_VERSION = 0xE1;  // answers the major, then the minor version
// Port reads that hold the DSP's reset line for at least 3 us.
const uint16_t DSP_RESET_HOLD = 8;

const uint8_t MPU_RESET = 0xFF;
const uint8_t MPU_UART_MODE = 0x3F;
const uint8_t MPU_ACK = 0xFE;
// Bytes read past before an acknowledgement (MIDI input that was waiting).
const uint16_t MPU_ACK_TRIES = 8;

// OPL registers cleared at a load; 0x001 to 0x0F5 in each bank.
const uint16_t OPL_LAST_REGISTER = 0xF5;
// The OPL3's mode register: bit 0 on, the second bank and the OPL3's features are in use.
const uint16_t OPL3_MODE = 0x105;
const uint8_t OPL3_MODE_ON = 0x01;
// Status bits 1 and 2 are set on an OPL2 and clear on an OPL3.
const uint8_t OPL2_STATUS_BITS = 0x06;

// A mixer answers when its master register reads back what was written: two values that both
// mixers keep whole (the SB16 keeps bits 7-3, the SB Pro bits 7-5 and 3-1).
const uint8_t MIXER_TRIES[] = {0x88, 0x60};
const uint8_t SB16_MASTER = 0x30;
const uint8_t SBPRO_MASTER = 0x22;
// The OPL's timer registers, used to find it.
const uint16_t OPL_TIMER1 = 0x02;
const uint16_t OPL_TIMER_CONTROL = 0x04;
// Port reads that make well over the 80 us after which timer 1 has run out: a read takes about
// 1 us on the ISA bus, but DOSBox may count less for one, and the loop around the reads costs
// next to nothing once the compiler has inlined the read (200 reads missed the timer there about
// one time in thirty).
const uint16_t OPL_TIMER_WAIT = 1000;

// The value of one hex digit, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The hex number of one BLASTER item after its letter: 1 to 4 digits up to a blank or the end,
// not 0.
bool parse_port(const char* text, uint16_t* port) {
  uint16_t value = 0;
  int digits = 0;
  for (; *text != '\0' && !is_blank(*text); text++) {
    int digit = hex_digit(*text);
    if (digit < 0 || ++digits > 4) {
      return false;
    }
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  if (digits == 0 || value == 0) {
    return false;
  }
  *port = value;
  return true;
}

// Sends a command to the MPU-401 and waits for its acknowledgement.
bool mpu_command(uint16_t mpu, uint8_t command) {
  if (!port_wait_clear(mpu + 1, MPU_OUTPUT_BUSY, DEVICE_WAIT)) {
    return false;
  }
  port_out(mpu + 1, command);
  for (uint16_t i = 0; i < MPU_ACK_TRIES; i++) {
    if (!port_wait_clear(mpu + 1, MPU_INPUT_EMPTY, DEVICE_WAIT)) {
      return false;
    }
    if (port_in(mpu) == MPU_ACK) {
      return true;
    }
  }
  return false;
}

// The classic OPL check: timer 1 started at its last count has run out after 80 us. Status
// bits 1 and 2 then tell an OPL2 from an OPL3.
uint16_t find_opl(void) {
  opl_write(OPL_TIMER_CONTROL, 0x60, false);  // both timers masked and stopped
  opl_write(OPL_TIMER_CONTROL, 0x80, false);  // their flags cleared
  uint8_t before = port_in(OPL_PORT);
  opl_write(OPL_TIMER1, 0xFF, false);
  opl_write(OPL_TIMER_CONTROL, 0x21, false);  // timer 1 started
  opl_delay(OPL_TIMER_WAIT);
  uint8_t after = port_in(OPL_PORT);
  opl_write(OPL_TIMER_CONTROL, 0x60, false);
  opl_write(OPL_TIMER_CONTROL, 0x80, false);
  if ((before & 0xE0) != 0 || (after & 0xE0) != 0xC0) {
    return OPL_NONE;
  }
  return (after & OPL2_STATUS_BITS) != 0 ? OPL_2 : OPL_3;
}

// Sends the DSP command `command` and reads its answer of `count` bytes into `answer`: false
// when the DSP does not take it or does not answer within the bounded waits.
bool dsp_ask(uint16_t base, uint8_t command, uint8_t* answer, uint16_t count) {
  if (!port_wait_clear(base + DSP_WRITE, DSP_BUSY, DEVICE_WAIT)) {
    return false;
  }
  port_out(base + DSP_WRITE, command);
  for (uint16_t i = 0; i < count; i++) {
    uint16_t reads = 0;
    while ((port_in(base + DSP_READ_STATUS) & 0x80) == 0) {
      if (++reads == DEVICE_WAIT) {
        return false;
      }
    }
    answer[i] = port_in(base + DSP_READ);
  }
  return true;
}

uint8_t mixer_read(uint16_t base, uint8_t reg) {
  port_out(base + SB_MIXER_INDEX, reg);
  return port_in(base + SB_MIXER_DATA);
}

// True when mixer register `reg` keeps what is written to it; it is left as it was.
bool mixer_answers(uint16_t base, uint8_t reg) {
  uint8_t kept = mixer_read(base, reg);
  bool answers = true;
  for (uint8_t value : MIXER_TRIES) {
    sb_mixer_write(base, reg, value);
    answers = answers && mixer_read(base, reg) == value;
  }
  sb_mixer_write(base, reg, kept);
  return answers;
}

// The mixer that a Sound Blaster of `kind` at `base` has, where it answers: the SB16's from the
// 16 on, the SB Pro's on the Pro; the earlier cards have none.
uint16_t find_mixer(uint16_t base, uint16_t kind) {
  if (kind == SB_16 && mixer_answers(base, SB16_MASTER)) {
    return MIXER_SB16;
  }
  if (kind == SB_PRO && mixer_answers(base, SBPRO_MASTER)) {
    return MIXER_SB_PRO;
  }
  return MIXER_NONE;
}

}  // namespace

bool port_wait_clear(uint16_t port, uint8_t mask, uint16_t reads) {
  for (uint16_t i = 0; i < reads; i++) {
    if ((port_in(port) & mask) == 0) {
      return true;
    }
  }
  return false;
}

uint16_t card_sb_kind(uint16_t dsp_version) {
  uint16_t major = dsp_version >> 8;
  return major < SB_FIRST ? SB_FIRST : major > SB_16 ? SB_16 : major;
}

bool sb_parse_blaster(const char* setting, CardPorts* ports) {
  bool have_base = false;
  ports->mpu = DEFAULT_MPU_PORT;
  ports->type = 0;
  for (const char* item = setting; *item != '\0';) {
    if (is_blank(*item)) {
      item++;
      continue;
    }
    char letter = *item;
    if (letter == 'A' || letter == 'a') {
      have_base = parse_port(item + 1, &ports->base);
      if (!have_base) {
        return false;
      }
    } else if ((letter == 'P' || letter == 'p') && !parse_port(item + 1, &ports->mpu)) {
      return false;
    } else if ((letter == 'T' || letter == 't') && !parse_port(item + 1, &ports->type)) {
      // The card type is only a hint: one that cannot be read counts as none.
      ports->type = 0;
    }
    while (*item != '\0' && !is_blank(*item)) {
      item++;
    }
  }
  return have_base;
}

bool sb_reset_dsp(uint16_t base) {
  port_out(base + DSP_RESET, 1);
  for (uint16_t i = 0; i < DSP_RESET_HOLD; i++) {
    port_in(base + DSP_RESET);
  }
  port_out(base + DSP_RESET, 0);
  for (uint16_t i = 0; i < DEVICE_WAIT; i++) {
    if ((port_in(base + DSP_READ_STATUS) & 0x80) != 0 && port_in(base + DSP_READ) == DSP_READY) {
      return true;
    }
  }
  return false;
}

bool mpu_enter_uart(uint16_t mpu) {
  // An MPU-401 already in UART mode may take the first reset as data: a second one reaches it.
  if (!mpu_command(mpu, MPU_RESET) && !mpu_command(mpu, MPU_RESET)) {
    return false;
  }
  // Some interfaces do not acknowledge the switch to UART mode; their readiness is enough.
  mpu_command(mpu, MPU_UART_MODE);
  return true;
}

// Finds the Sound Blaster that BLASTER names: its DSP, its version and its mixer.
static void find_sound_blaster(Card* card, const char* blaster, CardPorts* ports) {
  if (blaster == nullptr) {
    card->reason = CARD_NO_SETTING;
    return;
  }
  if (!sb_parse_blaster(blaster, ports)) {
    ports->mpu = DEFAULT_MPU_PORT;
    card->reason = CARD_BAD_SETTING;
    return;
  }
  card->base = ports->base;
  card->blaster_type = ports->type;
  uint8_t version[2];
  if (!sb_reset_dsp(ports->base) || !dsp_ask(ports->base, DSP_VERSION, version, 2)) {
    card->reason = CARD_NO_DSP;
    return;
  }
  card->reason = CARD_FOUND;
  card->dsp_version = static_cast<uint16_t>(version[0] << 8 | version[1]);
  card->mixer_kind = find_mixer(ports->base, card_sb_kind(card->dsp_version));
}

void card_find(Card* card, const char* blaster) {
  Card fresh = {};
  *card = fresh;
  card->midi_volume = MIDI_VOLUME_NONE;
  CardPorts ports = {0, DEFAULT_MPU_PORT, 0};
  find_sound_blaster(card, blaster, &ports);
  card->mpu = ports.mpu;
  card->has_mpu = mpu_enter_uart(ports.mpu) ? 1 : 0;
  card->opl = find_opl();
  // A known start: every register 0, so no voice sounds and no earlier setting lingers; an
  // OPL2 has the first bank alone. An OPL3 outside OPL3 mode takes a write to the second bank
  // (but for its mode register) as one to the first: both banks are cleared in OPL3 mode, and
  // the mode register last.
  if (card->opl == OPL_3) {
    opl_write(OPL3_MODE, OPL3_MODE_ON, false);
  }
  uint16_t banks = card->opl == OPL_3 ? 2 : card->opl == OPL_2 ? 1 : 0;
  for (uint16_t bank = 0; bank < banks; bank++) {
    for (uint16_t reg = 1; reg <= OPL_LAST_REGISTER; reg++) {
      uint16_t full = static_cast<uint16_t>(bank * OPL_SECOND_BANK + reg);
      if (full != OPL3_MODE) {
        opl_write(full, 0, false);
      }
    }
  }
  if (card->opl == OPL_3) {
    opl_write(OPL3_MODE, 0, false);
  }
  card->present = card->reason == CARD_FOUND || card->has_mpu || card->opl != OPL_NONE;
}
