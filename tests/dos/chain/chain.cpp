// A tiny resident program for the DOSBox tests: "CHAIN NN" hooks vector NN (two hex digits) in
// front of whatever it led to, passes every call on to that, and stays resident, as programs do
// that chain a driver's vector after the driver was loaded.
#include "dos.h"
#include "platform.h"

// The handler and the vector it jumps on to (chain_handler.S).
extern "C" void chain_handler(void);
extern "C" uint16_t chain_old[2];
// The end of the program's memory (com.ld).
extern "C" char __bss_end[];

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(c & ~0x20);
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

int program_main(int count, char** words) {
  int high = count == 1 ? hex_digit(words[0][0]) : -1;
  int low = high >= 0 ? hex_digit(words[0][1]) : -1;
  if (low < 0 || words[0][2] != '\0') {
    plat_printf("Usage: CHAIN NN (a vector in hex)\n");
    return 2;
  }
  uint8_t vector = static_cast<uint8_t>(high * 16 + low);
  FarAddress old = plat_read_vector(vector);
  chain_old[0] = old.offset;
  chain_old[1] = old.segment;
  dos_set_vector(vector,
                 {dos_code_segment(), dos_offset(reinterpret_cast<const void*>(&chain_handler))});
  plat_printf("chained 0x%02X to %04X:%04X\n", vector, old.segment, old.offset);
  // Stays resident with the whole image (int 21h AH=31h, DX paragraphs).
  uint16_t paragraphs = static_cast<uint16_t>((dos_offset(__bss_end) + 15) / 16);
  asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x3100)), "d"(paragraphs) : "memory");
  return 0;
}
