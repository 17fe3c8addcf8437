// The port recorder and its device models.
#include "card/fake_ports.h"

#include <stdio.h>

#include <deque>

#include "ports.h"

namespace fake_ports {

namespace {

Devices devices;
std::vector<Access> recorded;
std::deque<uint8_t> dsp_answers;
std::deque<uint8_t> mpu_answers;
bool mpu_uart = false;
std::string midi;
uint8_t opl_index = 0;
bool opl_timer_expired = false;

std::string hex(unsigned value, int digits) {
  char text[8];
  snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// What a read of `port` answers.
uint8_t answer(uint16_t port) {
  if (devices.dsp && port == devices.base + 0xE) {
    return dsp_answers.empty() ? 0x00 : 0x80;
  }
  if (devices.dsp && port == devices.base + 0xA) {
    if (dsp_answers.empty()) {
      return 0x00;
    }
    uint8_t value = dsp_answers.front();
    dsp_answers.pop_front();
    return value;
  }
  if (devices.mpu_present && port == devices.mpu + 1) {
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
  if (devices.opl && port == 0x388) {
    return opl_timer_expired ? 0xC0 : 0x00;
  }
  // Nothing answers: the bus floats.
  return 0xFF;
}

void take(uint16_t port, uint8_t value) {
  if (devices.dsp && port == devices.base + 0x6 && value == 0) {
    dsp_answers.push_back(0xAA);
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
  if (devices.mpu_present && port == devices.mpu && mpu_uart) {
    midi += (midi.empty() ? "" : " ") + hex(value, 2);
  }
  if (devices.opl && port == 0x388) {
    opl_index = value;
  }
  if (devices.opl && port == 0x389 && opl_index == 0x04) {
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
}

const std::vector<Access>& accesses() {
  return recorded;
}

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

}  // namespace fake_ports

void port_out(uint16_t port, uint8_t value) {
  fake_ports::recorded.push_back({true, port, value});
  fake_ports::take(port, value);
}

uint8_t port_in(uint16_t port) {
  uint8_t value = fake_ports::answer(port);
  fake_ports::recorded.push_back({false, port, value});
  return value;
}

uint16_t port_hold_interrupts(void) {
  return 0x0200;
}

void port_release_interrupts(uint16_t) {}
