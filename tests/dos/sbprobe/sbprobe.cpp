// SBPROBE: reads what the emulated sound hardware is and what NIMBA.COM set on it, and how the
// timer runs, for the DOSBox tests. It reaches the ports by itself, apart from NIMBA.COM's card
// code. Each command-line word names one reading; the results are printed for the host
// to compare.
#include "dos.h"
#include "driver.h"
#include "platform.h"
#include "ports.h"
#include "text.h"

// The counting timer handler of sbprobe_timer.S and its counters.
extern "C" void sbprobe_timer(void);
extern "C" uint32_t sbprobe_irqs;
extern "C" uint16_t sbprobe_old_timer[2];

namespace {

const uint16_t MIXER_INDEX = 0x224;
const uint16_t MIXER_DATA = 0x225;
const uint8_t FIRST_MIXER = 0x30;
const uint8_t LAST_MIXER = 0x3A;
const uint8_t TIMER_VECTOR = 0x08;
const uint16_t MPU_STATUS = 0x331;
// A wait for the BIOS clock gives up after this many readings (the clock is then stopped).
const uint32_t TICK_WAIT = 50000000;

uint8_t read_mixer(uint8_t index) {
  port_out(MIXER_INDEX, index);
  return port_in(MIXER_DATA);
}

// The number at the start of `text`, up to a colon: decimal, or hex after 0x.
uint32_t number_at(const char* text) {
  uint32_t value = 0;
  uint32_t base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  for (; *text != '\0' && *text != ':'; text++) {
    char c = upper_char(*text);
    uint32_t digit =
        c >= 'A' ? static_cast<uint32_t>(c - 'A' + 10) : static_cast<uint32_t>(c - '0');
    value = value * base + digit;
  }
  return value;
}

// The text after the next colon, or the end.
const char* after_colon(const char* text) {
  while (*text != '\0' && *text != ':') {
    text++;
  }
  return *text == ':' ? text + 1 : text;
}

// Waits until the BIOS tick count moves on and gives the new count.
uint32_t next_tick(void) {
  uint32_t start = dos_bios_ticks();
  uint32_t now = start;
  for (uint32_t i = 0; i < TICK_WAIT && now == start; i++) {
    now = dos_bios_ticks();
  }
  return now;
}

void print_mixer(void) {
  plat_printf("mixer");
  for (uint8_t index = FIRST_MIXER; index <= LAST_MIXER; index++) {
    plat_printf(" %02X:%02X", index, read_mixer(index));
  }
  plat_printf("\n");
}

// The SB Pro's mixer registers: Master, Voice, FM, CD, Line and Mic.
const uint8_t SBPRO_MIXER[] = {0x22, 0x04, 0x26, 0x28, 0x2E, 0x0A};

void print_sbpro(void) {
  plat_printf("sbpro");
  for (uint8_t index : SBPRO_MIXER) {
    plat_printf(" %02X:%02X", index, read_mixer(index));
  }
  plat_printf("\n");
}

// The DSP at 220h: reset (a pulse on 226h, then 0AAh to read at 22Ah once 22Eh's bit 7 is set),
// then command 0E1h at 22Ch, which answers the major and the minor version.
const uint16_t DSP_RESET = 0x226;
const uint16_t DSP_READ = 0x22A;
const uint16_t DSP_WRITE = 0x22C;
const uint16_t DSP_READ_STATUS = 0x22E;
const uint16_t PORT_TRIES = 5000;

bool dsp_read(uint8_t* value) {
  for (uint16_t i = 0; i < PORT_TRIES; i++) {
    if (port_in(DSP_READ_STATUS) & 0x80) {
      *value = port_in(DSP_READ);
      return true;
    }
  }
  return false;
}

void print_dsp(void) {
  port_out(DSP_RESET, 1);
  for (uint16_t i = 0; i < 16; i++) {
    port_in(DSP_RESET);
  }
  port_out(DSP_RESET, 0);
  uint8_t ready = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  bool writable = false;
  for (uint16_t i = 0; i < PORT_TRIES && !writable; i++) {
    writable = (port_in(DSP_WRITE) & 0x80) == 0;
  }
  if (!dsp_read(&ready) || ready != 0xAA || !writable) {
    plat_printf("dsp none\n");
    return;
  }
  port_out(DSP_WRITE, 0xE1);
  if (!dsp_read(&major) || !dsp_read(&minor)) {
    plat_printf("dsp no version\n");
    return;
  }
  plat_printf("dsp %u.%02u\n", major, minor);
}

// The OPL's timer test at 388h: the status with both timers stopped and their flags cleared,
// and again 100 us after timer 1 was started at its last count.
const uint16_t OPL_ADDRESS = 0x388;
const uint16_t OPL_DATA = 0x389;

void opl_set(uint8_t reg, uint8_t value) {
  port_out(OPL_ADDRESS, reg);
  for (uint16_t i = 0; i < 6; i++) {
    port_in(OPL_ADDRESS);
  }
  port_out(OPL_DATA, value);
  for (uint16_t i = 0; i < 35; i++) {
    port_in(OPL_ADDRESS);
  }
}

void print_opl(void) {
  opl_set(0x04, 0x60);
  opl_set(0x04, 0x80);
  uint8_t before = port_in(OPL_ADDRESS);
  opl_set(0x02, 0xFF);
  opl_set(0x04, 0x21);
  for (uint16_t i = 0; i < 200; i++) {
    port_in(OPL_ADDRESS);
  }
  uint8_t after = port_in(OPL_ADDRESS);
  opl_set(0x04, 0x60);
  opl_set(0x04, 0x80);
  plat_printf("opl %02X %02X\n", before, after);
}

// "watch:RR:N": registers RR and RR+1 at each of the next N BIOS ticks.
void watch_mixer(const char* word) {
  uint8_t index = static_cast<uint8_t>(number_at(word));
  uint32_t ticks = number_at(after_colon(word));
  for (uint32_t i = 0; i < ticks; i++) {
    next_tick();
    plat_printf("%02X %02X\n", read_mixer(index), read_mixer(static_cast<uint8_t>(index + 1)));
  }
}

// "irq:N": the timer interrupts counted over the next N BIOS ticks, through a handler that
// goes on to the one that was there.
void count_irqs(const char* word) {
  uint32_t ticks = number_at(word);
  FarAddress old = plat_read_vector(TIMER_VECTOR);
  sbprobe_old_timer[0] = old.offset;
  sbprobe_old_timer[1] = old.segment;
  next_tick();
  dos_set_vector(TIMER_VECTOR,
                 {plat_data_segment(), dos_offset(reinterpret_cast<const void*>(&sbprobe_timer))});
  uint16_t held = port_hold_interrupts();
  sbprobe_irqs = 0;
  port_release_interrupts(held);
  uint32_t start = next_tick();
  held = port_hold_interrupts();
  uint32_t first = sbprobe_irqs;
  port_release_interrupts(held);
  uint32_t end = start;
  for (uint32_t i = 0; i < ticks; i++) {
    end = next_tick();
  }
  held = port_hold_interrupts();
  uint32_t last = sbprobe_irqs;
  port_release_interrupts(held);
  dos_set_vector(TIMER_VECTOR, old);
  plat_printf("irq %lu in %lu ticks\n", static_cast<unsigned long>(last - first),
              static_cast<unsigned long>(end - start));
}

// PIT channel 2, which the driver leaves alone, counts the same input clock as channel 0:
// started as a free-running counter (gate on, speaker off), it measures emulated time.
const uint16_t PIT_COMMAND = 0x43;
const uint16_t PIT_CHANNEL2 = 0x42;
const uint16_t SPEAKER_PORT = 0x61;
const uint32_t PIT_CLOCK = 1193180;

void start_channel2(void) {
  port_out(SPEAKER_PORT, static_cast<uint8_t>((port_in(SPEAKER_PORT) & 0xFC) | 0x01));
  port_out(PIT_COMMAND, 0xB4);  // channel 2, low then high byte, mode 2
  port_out(PIT_CHANNEL2, 0);
  port_out(PIT_CHANNEL2, 0);
}

uint16_t read_channel2(void) {
  uint16_t held = port_hold_interrupts();
  port_out(PIT_COMMAND, 0x80);  // latch channel 2
  uint16_t low = port_in(PIT_CHANNEL2);
  uint16_t high = port_in(PIT_CHANNEL2);
  port_release_interrupts(held);
  return static_cast<uint16_t>(high << 8 | low);
}

// "clock:N": the BIOS ticks counted over N seconds of PIT channel 2's clock (18.2 a second at
// the BIOS's pace); the reading may be at most 55 ms apart, which the loop keeps easily.
void measure_clock(const char* word) {
  uint32_t seconds = number_at(word);
  start_channel2();
  uint32_t start = next_tick();
  uint16_t last = read_channel2();
  uint32_t clocks = 0;
  uint32_t seconds_counted = 0;
  uint32_t unchanged = 0;
  while (seconds_counted < seconds && unchanged < TICK_WAIT) {
    uint16_t now = read_channel2();
    unchanged = now == last ? unchanged + 1 : 0;
    clocks += static_cast<uint16_t>(last - now);
    last = now;
    if (clocks >= PIT_CLOCK) {
      clocks -= PIT_CLOCK;
      seconds_counted++;
    }
  }
  uint32_t end = dos_bios_ticks();
  plat_printf("ticks %lu in %lu seconds\n", static_cast<unsigned long>(end - start),
              static_cast<unsigned long>(seconds));
}

// "spin:N": the rounds of a CPU-bound loop over N BIOS ticks; what the timer's interrupts take
// shows as fewer rounds (the benchmark compares them with and without the driver).
void spin(const char* word) {
  uint32_t ticks = number_at(word);
  uint32_t start = next_tick();
  uint32_t rounds = 0;
  while (dos_bios_ticks() - start < ticks) {
    rounds++;
  }
  plat_printf("spin %lu in %lu ticks\n", static_cast<unsigned long>(rounds),
              static_cast<unsigned long>(ticks));
}

// The PIT channel 2 clocks from `last` to now, and `last` moved on to now (at most 65535 of
// them between two readings: the loops that use it read far more often).
uint32_t clocks_since(uint16_t* last) {
  uint16_t now = read_channel2();
  uint16_t passed = static_cast<uint16_t>(*last - now);
  *last = now;
  return passed;
}

// Where NIMBA.COM installs itself when the vectors from 0x80 on are free.
const uint8_t DRIVER_VECTOR = 0x80;

uint16_t driver_call(uint16_t function) {
  DriverRegs regs = {0, function, 0, 0, 0, 0, 0};
  plat_driver_interrupt(DRIVER_VECTOR, &regs);
  return regs.ax;
}

// "starts:N:STEP": N plays of the FM music that the driver holds, play I called 65536 - I * STEP
// timer clocks after a BIOS tick, that is I * STEP clocks before the next one: the plays
// straddle the moment the driver's timer ticks at the BIOS rate. Each is timed by PIT channel 2
// from the PLAY call to the first FM_STATUS that shows marker 2, then stopped. One line each:
// "start I: CALL clocks, TENTHS" (the call's own clocks, and the tenths of a millisecond).
void time_starts(const char* word) {
  uint32_t plays = number_at(word);
  uint32_t step = number_at(after_colon(word));
  start_channel2();
  for (uint32_t play = 0; play < plays; play++) {
    // Channel 2 counts with a period of 65536 clocks, as the BIOS tick does: right after a tick
    // it shows what it will show again at the next one.
    next_tick();
    uint16_t last = read_channel2();
    uint32_t lead = play * step;
    for (uint32_t passed = 0; passed + lead < 65536;) {
      passed += clocks_since(&last);
    }
    driver_call(FM_PLAY);
    uint32_t call = clocks_since(&last);
    uint32_t clocks = call;
    while (driver_call(FM_STATUS) != 2 && clocks < 2 * PIT_CLOCK) {
      clocks += clocks_since(&last);
    }
    clocks += clocks_since(&last);
    driver_call(FM_STOP);
    plat_printf("start %lu: %lu clocks, %lu\n", static_cast<unsigned long>(play),
                static_cast<unsigned long>(call),
                static_cast<unsigned long>(clocks * 100 / (PIT_CLOCK / 100)));
  }
}

void print_vector(void) {
  FarAddress timer = plat_read_vector(TIMER_VECTOR);
  plat_printf("int08 %04X:%04X\n", timer.segment, timer.offset);
}

}  // namespace

// Readings, one per word: "mixer" the SB16 mixer registers 30h..3Ah; "sbpro" the SB Pro's;
// "watch:RR:N" two of them at each of N BIOS ticks; "irq:N" the timer interrupts in N BIOS
// ticks; "clock:N" the BIOS ticks in N seconds of PIT channel 2; "spin:N" a busy loop's rounds
// in N BIOS ticks; "starts:N:STEP" how long N plays take to their second marker; "int08" the
// timer vector; "mpu" the MPU-401's status port; "dsp" the DSP's version (after a reset); "opl"
// the OPL's status before and after its timer test.
int program_main(int count, char** words) {
  for (int i = 0; i < count; i++) {
    const char* word = words[i];
    if (text_equal_folded(word, "mixer", 6)) {
      print_mixer();
    } else if (text_equal_folded(word, "watch:", 6)) {
      watch_mixer(word + 6);
    } else if (text_equal_folded(word, "irq:", 4)) {
      count_irqs(word + 4);
    } else if (text_equal_folded(word, "clock:", 6)) {
      measure_clock(word + 6);
    } else if (text_equal_folded(word, "spin:", 5)) {
      spin(word + 5);
    } else if (text_equal_folded(word, "starts:", 7)) {
      time_starts(word + 7);
    } else if (text_equal_folded(word, "int08", 6)) {
      print_vector();
    } else if (text_equal_folded(word, "mpu", 4)) {
      plat_printf("mpu %02X\n", port_in(MPU_STATUS));
    } else if (text_equal_folded(word, "sbpro", 6)) {
      print_sbpro();
    } else if (text_equal_folded(word, "dsp", 4)) {
      print_dsp();
    } else if (text_equal_folded(word, "opl", 4)) {
      print_opl();
    } else {
      plat_printf("unknown %s\n", word);
      return 2;
    }
  }
  return 0;
}
