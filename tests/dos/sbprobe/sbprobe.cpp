// SBPROBE: reads back what NIMBA.COM set on the emulated card and how the timer runs, for the
// DOSBox tests. Each command-line word names one reading; the results are printed for the host
// to compare.
#include "driver/text.h"
#include "platform/dos/dos.h"
#include "platform/dos/ports.h"
#include "platform/platform.h"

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

// The CMOS clock's second of the day (int 1Ah AH=02h, BCD), or -1 when it does not run.
long cmos_seconds(void) {
  uint16_t ax = 0x0200;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint8_t carry;
  asm volatile("int $0x1A" : "+a"(ax), "+c"(cx), "+d"(dx), "=@ccc"(carry) : : "memory");
  if (carry) {
    return -1;
  }
  auto bcd = [](uint8_t value) { return static_cast<long>((value >> 4) * 10 + (value & 0x0F)); };
  return bcd(static_cast<uint8_t>(cx >> 8)) * 3600 + bcd(static_cast<uint8_t>(cx & 0xFF)) * 60 +
         bcd(static_cast<uint8_t>(dx >> 8));
}

// Waits until the CMOS clock's second changes and gives the BIOS tick count then.
uint32_t ticks_at_next_second(long* second) {
  long start = cmos_seconds();
  long now = start;
  for (uint32_t i = 0; i < TICK_WAIT && now == start; i++) {
    now = cmos_seconds();
  }
  *second = now;
  return dos_bios_ticks();
}

// "clock:N": the BIOS ticks counted over N seconds of the CMOS clock.
void measure_clock(const char* word) {
  long seconds = static_cast<long>(number_at(word));
  long first;
  long now;
  uint32_t start = ticks_at_next_second(&first);
  uint32_t end = start;
  for (long i = 0; i < seconds; i++) {
    end = ticks_at_next_second(&now);
  }
  plat_printf("ticks %lu in %ld seconds\n", static_cast<unsigned long>(end - start), now - first);
}

void print_vector(void) {
  FarAddress timer = plat_read_vector(TIMER_VECTOR);
  plat_printf("int08 %04X:%04X\n", timer.segment, timer.offset);
}

}  // namespace

// Readings, one per word: "mixer" the SB16 mixer registers 30h..3Ah; "watch:RR:N" two of them
// at each of N BIOS ticks; "irq:N" the timer interrupts in N BIOS ticks; "clock:N" the BIOS
// ticks in N CMOS seconds; "int08" the timer vector; "mpu" the MPU-401's status port.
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
    } else if (text_equal_folded(word, "int08", 6)) {
      print_vector();
    } else if (text_equal_folded(word, "mpu", 4)) {
      plat_printf("mpu %02X\n", port_in(MPU_STATUS));
    } else {
      plat_printf("unknown %s\n", word);
      return 2;
    }
  }
  return 0;
}
