// The port recorder and its device models.
#include "card/fake_ports.h"

#include <stdio.h>

#include <deque>

#include "ports.h"

namespace fake_ports {

namespace {

// These variables last as long as the program and are shared by the port functions and the queries
// below, so one test's accesses and device state carry into the next until reset() runs.
Devices devices;
std::vector<Access> recorded;
std::deque<uint8_t> dsp_answers;
std::deque<uint8_t> mpu_answers;
bool mpu_uart = false;
std::string midi;
uint8_t opl_index = 0;
bool opl_timer_expired = false;
uint8_t mixer_index = 0;
uint8_t mixer[256];

// The bits of mixer register `index` that the chip keeps, 0 when it has no such register. The
// SB16 keeps the top five bits of its own registers and has the SB Pro's as well.
uint8_t mixer_bits(uint8_t index) {
  bool pro_stereo =
      index == 0x22 || index == 0x04 || index == 0x26 || index == 0x28 || index == 0x2E;
  if (devices.mixer == Mixer::NONE) {
    return 0;
  }
  // The SB16 range is tested first and any other index falls through to the SB Pro set, so 0xFF
  // written to register 0x30 is kept as 0xF8 on an SB16 and as 0 on an SB Pro.
  if (devices.mixer == Mixer::SB16 && index >= 0x30 && index <= 0x3A) {
    return 0xF8;
  }
  return pro_stereo ? 0xEE : index == 0x0A ? 0x06 : 0;
}

std::string hex(unsigned value, int digits) {
  char text[8];
  // The digits are a minimum width padded with zeros: 5 in two digits gives "05", 0x220 in three
  // gives "220".
  snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// What a read of `port` answers.
uint8_t answer(uint16_t port) {
  if (devices.dsp && port == devices.base + 0xC) {
    return 0x00;  // ready for a command
  }
  if (devices.mixer != Mixer::NONE && port == devices.base + 0x5) {
    // A register the mixer lacks reads as DOSBox's SB Pro answers it.
    return mixer_bits(mixer_index) != 0 ? mixer[mixer_index] : 0x0A;
  }
  if (devices.dsp && port == devices.base + 0xE) {
    return dsp_answers.empty() ? 0x00 : 0x80;
  }
  if (devices.dsp && port == devices.base + 0xA) {
    if (dsp_answers.empty()) {
      return 0x00;
    }
    uint8_t value = dsp_answers.front();
    // Reading takes the byte off the queue, so the same port can answer differently next time.
    dsp_answers.pop_front();
    return value;
  }
  if (devices.mpu_present && port == devices.mpu + 1) {
    // Bits 7 and 6 are clear when a byte waits and a write is accepted. An idle device answers
    // 0xBF; a stuck one with nothing queued answers 0xFF, the same as a missing one.
    uint8_t status = 0x3F;
    if (mpu_answers.empty()) {
      status |= 0x80;
    }
    if (devices.mpu_stuck) {
      status |= 0x40;
    }
    return status;
  }
  if (devices.mpu_present && port == devices.mpu) {
    if (mpu_answers.empty()) {
      return 0xFF;
    }
    uint8_t value = mpu_answers.front();
    mpu_answers.pop_front();
    return value;
  }
  if (devices.opl != 0 && port == 0x388) {
    // With the timer expired an OPL2 answers 0xC6 and an OPL3 0xC0; before that, 0x06 and 0x00.
    return static_cast<uint8_t>((opl_timer_expired ? 0xC0 : 0x00) | (devices.opl == 2 ? 0x06 : 0));
  }
  // Nothing answers: the bus floats.
  return 0xFF;
}

void take(uint16_t port, uint8_t value) {
  // The 0 that ends the reset pulse queues the answer; the 1 before it changes nothing here.
  if (devices.dsp && port == devices.base + 0x6 && value == 0) {
    dsp_answers.push_back(0xAA);
  }
  if (devices.dsp && devices.dsp_version_answers && port == devices.base + 0xC && value == 0xE1) {
    // High byte first: version 0x0405 is read back as 04, then 05.
    dsp_answers.push_back(static_cast<uint8_t>(devices.dsp_version >> 8));
    dsp_answers.push_back(static_cast<uint8_t>(devices.dsp_version & 0xFF));
  }
  if (port == devices.base + 0x4) {
    mixer_index = value;
  }
  if (port == devices.base + 0x5) {
    // Bits the chip lacks are lost on the way in: 0xFF to register 0x0A stores 0x06.
    mixer[mixer_index] = value & mixer_bits(mixer_index);
  }
  if (devices.mpu_present && port == devices.mpu + 1) {
    if (value == 0xFF) {
      mpu_uart = false;
      mpu_answers.push_back(0xFE);
    } else if (value == 0x3F && !mpu_uart) {
      mpu_uart = true;
      mpu_answers.push_back(0xFE);
    }
  }
  // Data bytes sent before UART mode are recorded as accesses but do not count as MIDI.
  if (devices.mpu_present && port == devices.mpu && mpu_uart) {
    midi += (midi.empty() ? "" : " ") + hex(value, 2);
  }
  if (devices.opl != 0 && port == 0x388) {
    opl_index = value;
  }
  if (devices.opl != 0 && port == 0x389 && opl_index == 0x04) {
    // Timer 1 started runs out at once; clearing the flags (0x80) or stopping resets it.
    opl_timer_expired = (value & 0x01) != 0;
  }
}

}  // namespace

void reset(const Devices& given) {
  devices = given;
  recorded.clear();
  dsp_answers.clear();
  mpu_answers.clear();
  mpu_uart = false;
  midi.clear();
  opl_index = 0;
  opl_timer_expired = false;
  mixer_index = 0;
  for (unsigned index = 0; index < sizeof mixer; index++) {
    mixer[index] = 0;
  }
}

const std::vector<Access>& accesses() {
  return recorded;
}

// `from` is an index into accesses(), where reads count too, not a number of writes; one past the
// end gives "".
std::string writes(size_t from) {
  std::string text;
  for (size_t i = from; i < recorded.size(); i++) {
    if (recorded[i].write) {
      text +=
          (text.empty() ? "" : " ") + hex(recorded[i].port, 3) + "=" + hex(recorded[i].value, 2);
    }
  }
  return text;
}

size_t reads_of(uint16_t port) {
  size_t count = 0;
  for (const Access& access : recorded) {
    count += !access.write && access.port == port ? 1 : 0;
  }
  return count;
}

std::string midi_bytes() {
  return midi;
}

// Looks at the model directly, so it records no access and leaves the selected index alone.
uint8_t mixer_register(uint8_t index) {
  if (devices.mixer == Mixer::NONE) {
    return 0xFF;
  }
  return mixer_bits(index) != 0 ? mixer[index] : 0x0A;
}

}  // namespace fake_ports

void port_out(uint16_t port, uint8_t value) {
  fake_ports::recorded.push_back({true, port, value});
  fake_ports::take(port, value);
}

uint8_t port_in(uint16_t port) {
  // The answer comes first because the record holds it, and asking may consume a queued byte, so
  // it is asked just once.
  uint8_t value = fake_ports::answer(port);
  fake_ports::recorded.push_back({false, port, value});
  return value;
}

// Holding and releasing interrupts leaves no trace in the record, so the expected writes need not
// mention it.
uint16_t port_hold_interrupts(void) {
  return 0x0200;
}

void port_release_interrupts(uint16_t) {}
