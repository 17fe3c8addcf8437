// The Sound Blaster Pro's mixer: one register per source, which holds both sides.
#pragma once

#include <stdint.h>

// The registers of the model's sources: Master 22h, Voice 04h, Music (FM) 26h, CD 28h, Line 2Eh
// (left in bits 7-5, right in bits 3-1) and Mic 0Ah (bits 2-1).
extern const uint8_t sbpro_mixer_registers[];

// The register value for `source` at `level` (left high byte, right low; Mic its level in
// either): each side's top three bits (Mic: two) in the register's bits for it.
uint8_t sbpro_mixer_value(uint16_t source, uint16_t level);
