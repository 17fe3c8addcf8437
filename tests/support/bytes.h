// The bytes of numbers as music files and state files lay them out, for tests that build such
// files by hand.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace test_support {

// `value` in `count` bytes, lowest first.
inline std::string little(uint32_t value, int count) {
  std::string bytes;
  for (int i = 0; i < count; i++) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return bytes;
}

// `value` in `count` bytes, highest first.
inline std::string big(uint32_t value, int count) {
  std::string bytes;
  for (int i = count - 1; i >= 0; i--) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return bytes;
}

// A MIDI variable-length quantity: seven bits a byte, highest first, the last byte's top bit
// clear.
inline std::string quantity(uint32_t value) {
  std::string groups;
  do {
    groups.insert(groups.begin(), static_cast<char>((value & 0x7F) | (groups.empty() ? 0 : 0x80)));
    value >>= 7;
  } while (value != 0);
  return groups;
}

// Bytes given as numbers, for a message's bytes after its delta time.
inline std::string bytes_of(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) {
    text.push_back(static_cast<char>(value));
  }
  return text;
}

// A MIDI file of `format` and `division` with these tracks, each the bytes of its chunk.
inline std::string midi(uint16_t format, uint16_t division,
                        const std::vector<std::string>& tracks) {
  std::string bytes = "MThd" + big(6, 4) + big(format, 2) +
                      big(static_cast<uint32_t>(tracks.size()), 2) + big(division, 2);
  for (const std::string& track : tracks) {
    bytes += "MTrk" + big(static_cast<uint32_t>(track.size()), 4) + track;
  }
  return bytes;
}

// A set-tempo meta event after `delta` ticks.
inline std::string tempo(uint32_t delta, uint32_t microseconds) {
  return quantity(delta) + std::string("\xFF\x51\x03", 3) + big(microseconds, 3);
}

// The end-of-track meta event after `delta` ticks.
inline std::string end_of_track(uint32_t delta) {
  return quantity(delta) + std::string("\xFF\x2F\x00", 3);
}

// Sixteen tracks at 96 ticks a quarter note whose notes come at the same ticks, `delta` ticks
// apart, each track on a channel of its own under its own running status, `pairs` notes on and
// off each: merged, each message needs its status byte again, so the stream is larger than the
// file by about a byte a message.
inline std::string turns_midi(int pairs, int delta) {
  std::vector<std::string> tracks;
  for (int t = 0; t < 16; t++) {
    std::string track;
    for (int p = 0; p < pairs; p++) {
      int note = 36 + (p + t) % 48;
      track += bytes_of({delta}) + (p == 0 ? bytes_of({0x90 | t}) : "") +
               bytes_of({note, 0x64, delta, note, 0});
    }
    tracks.push_back(track + end_of_track(0));
  }
  return midi(1, 96, tracks);
}

}  // namespace test_support
