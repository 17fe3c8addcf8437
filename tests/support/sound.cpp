// Measures of WAV files: levels and fundamentals.
#include "support/sound.h"

#include <math.h>

namespace test_support {

namespace {

// Parses 16-bit stereo WAV bytes into two sample vectors and measures them. read_wav walks the
// chunks using this little-endian reader; rms and fundamental both work on a stretch cut out by
// time with its mean removed. fundamental then searches the normalized correlation over a range of
// lags and refines the lag it picks, while the last two functions convert between notes,
// frequencies and cents.
uint32_t little(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; i--) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// The samples from `from_ms` to `to_ms`, their mean taken away.
std::vector<double> stretch(const std::vector<double>& samples, unsigned rate, double from_ms,
                            double to_ms) {
  size_t from = static_cast<size_t>(from_ms < 0 ? 0 : from_ms * rate / 1000);
  size_t to = static_cast<size_t>(to_ms * rate / 1000);
  // Both ends are clamped, so a stretch past the last sample comes out empty. At 44100 Hz, 500 ms
  // is sample 22050.
  to = to > samples.size() ? samples.size() : to;
  std::vector<double> part(samples.begin() + (from < to ? from : to), samples.begin() + to);
  // A constant offset would otherwise count as level and make every lag look correlated.
  double mean = 0;
  for (double sample : part) {
    mean += sample / part.size();
  }
  for (double& sample : part) {
    sample -= mean;
  }
  return part;
}

double correlation(const std::vector<double>& x, size_t lag) {
  double both = 0, first = 0, second = 0;
  for (size_t i = 0; i + lag < x.size(); i++) {
    both += x[i] * x[i + lag];
    first += x[i] * x[i];
    second += x[i + lag] * x[i + lag];
  }
  // Dividing by the energy of both parts keeps the value between -1 and 1 whatever the loudness;
  // silence gives 0 instead of a division by zero.
  return first > 0 && second > 0 ? both / sqrt(first * second) : 0;
}

// Where the top of a parabola through three equally spaced values lies, from the middle one.
double peak_shift(double before, double at, double after) {
  // Only a negative bend has a top. Values 0.8, 1.0, 0.9 bend by -0.3 and put it 0.17 after the
  // middle, towards the higher neighbour.
  double bend = before - 2 * at + after;
  return bend < 0 ? 0.5 * (before - after) / bend : 0;
}

}  // namespace

std::string read_wav(const std::string& bytes, Wav* wav) {
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return "is no WAV file";
  }
  size_t at = 12;
  bool format = false;
  while (at + 8 <= bytes.size()) {
    std::string id = bytes.substr(at, 4);
    size_t size = little(bytes, at + 4, 4);
    if (id == "fmt ") {
      if (little(bytes, at + 8, 2) != 1 || little(bytes, at + 10, 2) != 2 ||
          little(bytes, at + 22, 2) != 16) {
        return "is no 16-bit stereo PCM WAV file";
      }
      wav->rate = little(bytes, at + 12, 4);
      format = true;
    } else if (id == "data") {
      if (!format || at + 8 + size > bytes.size()) {
        return "has a data chunk before its format, or a short one";
      }
      for (size_t i = at + 8; i + 4 <= at + 8 + size; i += 4) {
        wav->left.push_back(static_cast<int16_t>(little(bytes, i, 2)));
        wav->right.push_back(static_cast<int16_t>(little(bytes, i + 2, 2)));
      }
      return "";
    }
    // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return "has no data chunk";
}

double rms(const std::vector<double>& samples, unsigned rate, double from_ms, double to_ms) {
  std::vector<double> part = stretch(samples, rate, from_ms, to_ms);
  double sum = 0;
  for (double sample : part) {
    sum += sample * sample;
  }
  return part.empty() ? 0 : sqrt(sum / part.size());
}

double fundamental(const std::vector<double>& samples, unsigned rate, double from_ms,
                   double to_ms) {
  std::vector<double> x = stretch(samples, rate, from_ms, to_ms);
  // The lags cover 4000 Hz down to 30 Hz, which is 11 to 1470 samples at 44100 Hz; the stretch
  // must hold twice the longest.
  size_t shortest = rate / 4000;
  size_t longest = rate / 30;
  if (x.size() < 2 * longest) {
    return 0;
  }
  std::vector<double> r(longest + 1, 0);
  double best = 0;
  for (size_t lag = shortest; lag <= longest; lag++) {
    r[lag] = correlation(x, lag);
    best = r[lag] > best ? r[lag] : best;
  }
  if (best < 0.5) {
    return 0;
  }
  size_t period = 0;
  for (size_t lag = shortest + 1; lag < longest && period == 0; lag++) {
    // The first local peak that is high enough wins. A 440 Hz tone at 44100 Hz peaks near lags
    // 100, 200 and 300 almost equally, and 100 is taken.
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      period = lag;
    }
  }
  if (period == 0) {
    return 0;
  }
  // The period between samples by a parabola through the peak, then measured again over
  // several periods, for a finer measure.
  double first = period + peak_shift(r[period - 1], r[period], r[period + 1]);
  // For a period of 100.23 samples this gives 20 periods and a search around lag 2005, so an error
  // in the lag is divided by 20.
  size_t periods = 2000 / period;
  periods = periods < 1 ? 1 : periods;
  size_t around = static_cast<size_t>(first * periods + 0.5);
  // Too short a stretch for that falls back to a single period.
  if (around + 3 >= x.size() / 2) {
    periods = 1;
    around = period;
  }
  // Lags are unsigned: from 4 upwards, `around - 3` and `peak - 1` cannot wrap below zero.
  around = around < 4 ? 4 : around;
  size_t peak = around;
  double height = correlation(x, around);
  for (size_t lag = around - 3; lag <= around + 3; lag++) {
    double value = correlation(x, lag);
    if (value > height) {
      height = value;
      peak = lag;
    }
  }
  double shift = peak_shift(correlation(x, peak - 1), height, correlation(x, peak + 1));
  return rate / ((peak + shift) / periods);
}

double cents_from(double frequency, double wanted) {
  // Positive when `frequency` is the higher one; an octave is 1200, a semitone 100.
  return 1200.0 * log2(frequency / wanted);
}

double note_frequency(double note) {
  return 440.0 * pow(2.0, (note - 69) / 12.0);
}

}  // namespace test_support
