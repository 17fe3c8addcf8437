// NIMBA.COM's card at a load: the BLASTER setting read, the DSP reset, the MPU-401 put into
// UART mode and the OPL found and cleared. Only a load does this, so it stays out of the
// resident part.
#include "card.h"
#include "ports.h"
#include "sb16.h"

namespace {

// DSP ports as offsets from the base.
const uint16_t DSP_RESET = 0x6;
const uint16_t DSP_READ = 0xA;
const uint16_t DSP_READ_STATUS = 0xE;  // bit 7: a byte waits at DSP_READ
const uint8_t DSP_READY = 0xAA;
// Port reads that hold the DSP's reset line for at least 3 us.
const uint16_t DSP_RESET_HOLD = 8;

const uint8_t MPU_RESET = 0xFF;
const uint8_t MPU_UART_MODE = 0x3F;
const uint8_t MPU_ACK = 0xFE;
// Bytes read past before an acknowledgement (MIDI input that was waiting).
const uint16_t MPU_ACK_TRIES = 8;

// OPL registers cleared at a load; 0x001 to 0x0F5 in each bank.
const uint16_t OPL_LAST_REGISTER = 0xF5;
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

// The classic OPL check: timer 1 started at its last count has run out after 80 us.
bool find_opl(void) {
  opl_write(OPL_TIMER_CONTROL, 0x60);  // both timers masked and stopped
  opl_write(OPL_TIMER_CONTROL, 0x80);  // their flags cleared
  uint8_t before = port_in(OPL_PORT);
  opl_write(OPL_TIMER1, 0xFF);
  opl_write(OPL_TIMER_CONTROL, 0x21);  // timer 1 started
  opl_delay(OPL_TIMER_WAIT);
  uint8_t after = port_in(OPL_PORT);
  opl_write(OPL_TIMER_CONTROL, 0x60);
  opl_write(OPL_TIMER_CONTROL, 0x80);
  return (before & 0xE0) == 0 && (after & 0xE0) == 0xC0;
}

}  // namespace

bool sb_parse_blaster(const char* setting, CardPorts* ports) {
  bool have_base = false;
  ports->mpu = DEFAULT_MPU_PORT;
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

void card_find(Card* card, const char* blaster) {
  Card fresh = {};
  *card = fresh;
  card->midi_volume = MIDI_VOLUME_NONE;
  CardPorts ports;
  if (blaster == nullptr) {
    card->reason = CARD_NO_SETTING;
    return;
  }
  if (!sb_parse_blaster(blaster, &ports)) {
    card->reason = CARD_BAD_SETTING;
    return;
  }
  card->base = ports.base;
  card->mpu = ports.mpu;
  if (!sb_reset_dsp(ports.base)) {
    card->reason = CARD_NO_DSP;
    return;
  }
  card->present = 1;
  card->reason = CARD_FOUND;
  card->has_mpu = mpu_enter_uart(ports.mpu) ? 1 : 0;
  card->has_opl = find_opl() ? 1 : 0;
  if (card->has_opl) {
    // A known start: every register 0, so no voice sounds and no earlier setting lingers.
    for (uint16_t bank = 0; bank < 2; bank++) {
      for (uint16_t reg = 1; reg <= OPL_LAST_REGISTER; reg++) {
        opl_write(static_cast<uint16_t>(bank * 0x100 + reg), 0);
      }
    }
  }
}
