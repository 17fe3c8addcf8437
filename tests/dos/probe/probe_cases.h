// Cases that the DOS probe prints and the host test recomputes: built into both.
#pragma once

#include <stdint.h>

namespace probe {

// One number printed with one format; the program's formats with the values at their edges.
struct NumberCase {
  const char* format;
  int32_t value;
};

const NumberCase number_cases[] = {
    {"L:%-3d R:%-3d|", 0}, {"L:%-3d R:%-3d|", 255}, {"V:%-3d |", -32768},
    {"V:%-3d |", 32767},   {"(%d) |", -1},          {"%02d%02d|", 5},
    {"%02d%02d|", 19},     {"%d.%02d|", -150},      {"%05d|", -42},
    {"%-5d|", -42},        {"%d|", 2147483647},     {"%d|", -2147483647 - 1},
    {"%u|", 65535},        {"%x|", 0xBEEF},         {"%X|", 0xBEEF},
    {"%04X|", 0x1F},       {"%-6x|", 0xAB},         {"%c|", 'q'},
    {"%-3c|", 'Z'},        {"Tempo %d%%.|", 100},   {"%3u|", 0},
};

// One text printed with one format.
struct TextCase {
  const char* format;
  const char* text;
};

const TextCase text_cases[] = {
    {"%-6s - |", "Master"}, {"%-6s - |", "Mic"}, {"PAN:%-3s %s|", "ON"}, {"FADE:%-3s|", "OFF"},
    {"[%s]|", ""},          {"%6s|", "CD"},      {"%-2s|", "Voice"},
};

// plat_snprintf into a buffer too small for the text.
const char* const cut_format = "%s-%d";
const char* const cut_text = "abcdef";
const int cut_number = 1234;
const unsigned cut_size = 8;

// Register inputs of the driver interrupt and the far call: AX, BX, CX, DX, SI, DI. An odd AX
// makes the test handler return with the carry flag set.
const uint16_t call_inputs[][6] = {{0x0010, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555},
                                   {0x0011, 0xAAAA, 0x0000, 0xFFFF, 0x8000, 0x0001},
                                   {0xFFFF, 0x0000, 0x1234, 0x0000, 0x0000, 0x0000}};

}  // namespace probe
