// The OPL writes of FM music played on an emulated OPL3, sample by sample, each write at the
// first sample of its millisecond, and the Music source's level applied every millisecond.
#include "wav_render.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifdef HAVE_ADPLUG
#include <adplug/nemuopl.h>
#endif

#ifdef HAVE_ADPLUG

namespace {

// The lowest byte goes first, as WAV numbers need whatever the machine's own byte order: 44100
// (AC44h) in four bytes comes out as 44 AC 00 00.
void put_little(std::string* bytes, uint32_t value, int count) {
  for (int i = 0; i < count; i++) {
    bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// The first sample of millisecond `ms`.
uint64_t sample_of(uint64_t ms) {
  // Multiplying before dividing keeps the 44.1 samples of a millisecond from drifting: millisecond
  // 9 begins at sample 396 and 10 at 441, so it gets 45 samples where millisecond 0 gets 44.
  return ms * WAV_RATE / 1000;
}

// The gain of a mixer level on the Sound Blaster 16: its top five bits, 2 dB a step.
double level_gain(uint8_t level) {
  // Level 255 is step 31, a gain of 1; 192 is step 24, 14 dB down, a gain of about 0.2.
  return pow(10.0, -2.0 * (31 - (level >> 3)) / 20.0);
}

}  // namespace

bool wav_render_available(void) {
  return true;
}

std::string wav_render(const OplMusic& music, NimbaState* mixer, const char* path) {
  FILE* file = fopen(path, "wb");
  if (file == nullptr) {
    return std::string("cannot write '") + path + "': " + strerror(errno);
  }
  uint64_t total_ms = uint64_t(music.end_ms) + WAV_TAIL_MS;
  uint64_t frames = sample_of(total_ms);
  uint32_t data_size = static_cast<uint32_t>(frames * 4);
  std::string header = "RIFF";
  // The RIFF size leaves out its own eight bytes: 4 for WAVE, 24 for the format chunk and 8 for
  // the data chunk's head make the 36.
  put_little(&header, 36 + data_size, 4);
  header += "WAVEfmt ";
  put_little(&header, 16, 4);
  put_little(&header, 1, 2);  // PCM
  put_little(&header, 2, 2);  // stereo
  put_little(&header, WAV_RATE, 4);
  put_little(&header, WAV_RATE * 4, 4);
  put_little(&header, 4, 2);
  put_little(&header, 16, 2);
  header += "data";
  put_little(&header, data_size, 4);
  fwrite(header.data(), 1, header.size(), file);

  CNemuopl chip(WAV_RATE);
  chip.init();
  bool progress = isatty(STDERR_FILENO) && total_ms >= 10000;
  size_t next = 0;
  // Room for 46 stereo frames, where a millisecond takes 45 at most.
  short samples[2 * (WAV_RATE / 1000 + 2)];
  std::string out;
  for (uint64_t ms = 0; ms < total_ms; ms++) {
    for (; next < music.items.size() && music.items[next].ms <= ms; next++) {
      // A marker is passed over in its turn but is no register write, so the chip must not get it.
      if (music.items[next].reg != OPL_MARKER) {
        chip.write(music.items[next].reg, music.items[next].value);
      }
    }
    uint16_t level = mixer_output(mixer, SOURCE_MUSIC);
    double gain[2] = {level_gain(static_cast<uint8_t>(level >> 8)),
                      level_gain(static_cast<uint8_t>(level & 0xFF))};
    int count = static_cast<int>(sample_of(ms + 1) - sample_of(ms));
    chip.update(samples, count);
    for (int i = 0; i < 2 * count; i++) {
      double value = samples[i] * gain[i & 1];
      value = value > 32767 ? 32767 : value < -32768 ? -32768 : value;
      put_little(&out, static_cast<uint16_t>(static_cast<int16_t>(lrint(value))), 2);
    }
    // Moved on after the samples, so that the first millisecond sounds at the starting level.
    mixer_advance(mixer, 1);
    if (out.size() >= 1 << 16 || ms + 1 == total_ms) {
      fwrite(out.data(), 1, out.size(), file);
      out.clear();
    }
    if (progress && (ms % 1000 == 0 || ms + 1 == total_ms)) {
      fprintf(stderr, "\rnimba: rendering %s: %llu of %llu s", path,
              static_cast<unsigned long long>((ms + 1) / 1000),
              static_cast<unsigned long long>(total_ms / 1000));
    }
  }
  if (progress) {
    fputs("\n", stderr);
  }
  // Read before fclose, which ends the stream; fclose is still checked, as the last buffered bytes
  // may fail to be written there.
  bool failed = ferror(file) != 0;
  if (fclose(file) != 0 || failed) {
    return std::string("cannot write '") + path + "': " + strerror(errno);
  }
  return "";
}

#else

bool wav_render_available(void) {
  return false;
}

std::string wav_render(const OplMusic&, NimbaState*, const char*) {
  return "this nimba was built without the OPL3 emulator (Debian's libadplug-dev), so it "
         "writes no WAV files";
}

#endif
