// What a WAV file of 16-bit stereo samples sounds like, measured for the tests: its level over
// a stretch of time and the fundamental frequency of a note.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace test_support {

struct Wav {
  unsigned rate = 0;
  std::vector<double> left;  // samples, -32768 to 32767
  std::vector<double> right;
};

// A PCM WAV file's samples ("" problem), or what is wrong with it.
std::string read_wav(const std::string& bytes, Wav* wav);

// The RMS of `samples` from `from_ms` to `to_ms` (cut to the samples there are).
double rms(const std::vector<double>& samples, unsigned rate, double from_ms, double to_ms);

// The fundamental frequency of what sounds from `from_ms` to `to_ms`, by autocorrelation: the
// shortest lag whose normalized autocorrelation comes within 10 % of the highest (so that a
// strong harmonic or a period of two cycles is not taken for the note), measured again over as
// many periods as fit in 2000 samples, the peak placed between samples by a parabola. 0 when
// nothing periodic sounds.
double fundamental(const std::vector<double>& samples, unsigned rate, double from_ms, double to_ms);

// The distance of `frequency` from `wanted` in cents.
double cents_from(double frequency, double wanted);

// The frequency of MIDI note `note` (69 is 440 Hz).
double note_frequency(double note);

}  // namespace test_support
