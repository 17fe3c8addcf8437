// A small DOS program that exercises the platform layer, for the DOSBox tests: each command-line
// word names one check, and the results are printed for the host to compare.
#include "dos.h"
#include "dos/probe/probe_cases.h"
#include "driver.h"
#include "platform.h"
#include "text.h"

extern "C" void* memmove(void* dest, const void* source, size_t count);
extern "C" void* memset(void* dest, int value, size_t count);
extern "C" int memcmp(const void* a, const void* b, size_t count);

// The test handler of probe_handler.S.
extern "C" void probe_handler(void);

namespace {

const uint8_t PROBE_VECTOR = 0xBF;
// Where NIMBA.COM installs itself when the vectors from 0x80 on are free.
const uint8_t DRIVER_VECTOR = 0x80;

// The registers as the handler left them; CX, which the handler sets to the data segment it
// saw, shows as "DS" when that was the program's own.
void print_regs(const char* label, const DriverRegs& regs) {
  plat_printf("%s %04X %04X %s %04X %04X %04X %u\n", label, regs.ax, regs.bx,
              regs.cx == plat_data_segment() ? "DS" : "other", regs.dx, regs.si, regs.di,
              regs.cflag);
}

DriverRegs regs_of(const uint16_t* inputs) {
  // cflag starts at a value that the call must overwrite.
  return {inputs[0], inputs[1], inputs[2], inputs[3], inputs[4], inputs[5], 7};
}

// Hooks PROBE_VECTOR with the test handler, calls it both ways, and puts the vector back.
void check_calls(void) {
  FarAddress old = plat_read_vector(PROBE_VECTOR);
  FarAddress handler = {plat_data_segment(),
                        dos_offset(reinterpret_cast<const void*>(&probe_handler))};
  dos_set_vector(PROBE_VECTOR, handler);
  for (const uint16_t* inputs : probe::call_inputs) {
    DriverRegs regs = regs_of(inputs);
    plat_driver_interrupt(PROBE_VECTOR, &regs);
    print_regs("int", regs);
    DriverRegs far = regs_of(inputs);
    plat_far_call(handler, &far);
    print_regs("far", far);
  }
  FarAddress now = plat_read_vector(PROBE_VECTOR);
  plat_printf("vector %s\n",
              now.segment == handler.segment && now.offset == handler.offset ? "hooked" : "lost");
  dos_set_vector(PROBE_VECTOR, old);
}

void check_file(const char* name) {
  int handle = plat_file_open(name);
  if (handle < 0) {
    plat_printf("open %s failed\n", name);
    return;
  }
  unsigned char bytes[8];
  int total = 0;
  int got;
  while ((got = plat_file_read(handle, bytes, sizeof bytes)) > 0) {
    for (int i = 0; i < got; i++) {
      plat_printf("%02x", bytes[i]);
    }
    total += got;
  }
  plat_file_close(handle);
  plat_printf(" %d bytes, last read %d\n", total, got);
}

void check_keys(void) {
  while (plat_key_waiting()) {
    plat_printf("key %d\n", plat_read_key());
  }
  plat_printf("no key\n");
}

void check_memory(void) {
  char text[16] = "abcdefghij";
  memmove(text + 2, text, 5);  // overlapping, source below the destination
  plat_printf("%s ", text);
  memmove(text, text + 3, 5);  // overlapping, source above the destination
  plat_printf("%s ", text);
  memset(text, 'z', 3);
  plat_printf("%s %d %d %d\n", text, memcmp("abc", "abd", 3) < 0, memcmp("abd", "abc", 3) > 0,
              memcmp("abc", "abc", 3));
}

void check_formats(void) {
  for (const probe::NumberCase& c : probe::number_cases) {
    // Formats with two conversions get the value twice.
    plat_printf(c.format, c.value, c.value);
    plat_printf("\n");
  }
  for (const probe::TextCase& c : probe::text_cases) {
    plat_printf(c.format, c.text, c.text);
    plat_printf("\n");
  }
  char small[probe::cut_size];
  plat_snprintf(small, sizeof small, probe::cut_format, probe::cut_text, probe::cut_number);
  plat_printf("[%s]\n", small);
}

// The two-digit hexadecimal vector number at `text`, or -1.
int vector_at(const char* text) {
  int value = 0;
  for (int i = 0; i < 2; i++) {
    char c = upper_char(text[i]);
    if (c >= '0' && c <= '9') {
      value = value * 16 + (c - '0');
    } else if (c >= 'A' && c <= 'F') {
      value = value * 16 + (c - 'A' + 10);
    } else {
      return -1;
    }
  }
  return value;
}

// "copy:NN:MM" copies vector NN into vector MM; "clear:NN" sets vector NN to 0000:0000.
void change_vector(const char* word) {
  bool copy = word[0] == 'c' && word[1] == 'o';
  const char* numbers = word + (copy ? 5 : 6);
  int from = vector_at(numbers);
  int to = copy ? vector_at(numbers + 3) : from;
  if (from < 0 || to < 0) {
    plat_printf("bad vector in %s\n", word);
    return;
  }
  FarAddress handler = {0, 0};
  if (copy) {
    handler = plat_read_vector(static_cast<uint8_t>(from));
  }
  dos_set_vector(static_cast<uint8_t>(to), handler);
}

// "fmload:NAME" and "midiload:NAME": the driver on vector 0x80 loads the music file NAME; its
// answer is printed as the carry flag and AX.
void load_music(const char* word) {
  bool fm = word[0] == 'f' || word[0] == 'F';
  const char* name = word + (fm ? 7 : 9);
  DriverRegs regs = {dos_offset(name), fm ? FM_LOAD : MIDI_LOAD, 0, 0, 0, 0, 0};
  plat_driver_interrupt(DRIVER_VECTOR, &regs);
  plat_printf("%s %s: carry %u ax %u\n", fm ? "fmload" : "midiload", name, regs.cflag, regs.ax);
}

}  // namespace

// Checks, one per word: "words" prints all the words and ends the run; "vector" reads two
// vectors; "calls" the driver interrupt and the far call; "file:NAME" reads a file; "keys"
// drains the keyboard; "memory" the memory routines; "format" the formats; "copy:NN:MM" and
// "clear:NN" change vectors; "fmload:NAME" and "midiload:NAME" have the driver load a music
// file; "exit:N" ends the run with status N.
int program_main(int count, char** words) {
  for (int i = 0; i < count; i++) {
    const char* word = words[i];
    if (text_equal_folded(word, "words", 6)) {
      plat_printf("%d words:", count);
      for (int j = 0; j < count; j++) {
        plat_printf(" [%s]", words[j]);
      }
      plat_printf("\nend %s\n", words[count] == nullptr ? "null" : "set");
      return 0;
    } else if (text_equal_folded(word, "vector", 7)) {
      FarAddress dos = plat_read_vector(0x21);
      FarAddress free = plat_read_vector(0x80);
      plat_printf("int21 %s, int80 %04X:%04X\n", dos.segment != 0 ? "set" : "zero", free.segment,
                  free.offset);
    } else if (text_equal_folded(word, "calls", 6)) {
      check_calls();
    } else if (text_equal_folded(word, "file:", 5)) {
      check_file(word + 5);
    } else if (text_equal_folded(word, "keys", 5)) {
      check_keys();
    } else if (text_equal_folded(word, "memory", 7)) {
      check_memory();
    } else if (text_equal_folded(word, "format", 7)) {
      check_formats();
    } else if (text_equal_folded(word, "copy:", 5) || text_equal_folded(word, "clear:", 6)) {
      change_vector(word);
    } else if (text_equal_folded(word, "fmload:", 7) || text_equal_folded(word, "midiload:", 9)) {
      load_music(word);
    } else if (text_equal_folded(word, "exit:", 5)) {
      int status = 0;
      for (const char* p = word + 5; *p >= '0' && *p <= '9'; p++) {
        status = status * 10 + (*p - '0');
      }
      return status;
    } else {
      plat_printf("unknown %s\n", word);
    }
  }
  return 0;
}
