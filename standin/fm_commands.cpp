// make-sqx --from and render on the OPL: music files played through the model, MIDI through the
// FM synthesizer, then written as an SQX file, printed, or rendered to sound.
#include "fm_commands.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "music_writers.h"
#include "opl_music.h"
#include "state_file.h"
#include "wav_render.h"
#include "words.h"

namespace {

// The default SQX rate: the fastest that MUSIC's /TEMPO keeps (240 ticks a second, a tick of
// 4.2 ms), so that /TEMPO below 100 % slows converted music down as it does any other.
const uint32_t DEFAULT_RATE = 240;

bool read_whole(const char* name, std::string* bytes) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  return static_cast<bool>(in);
}

// The mixer the music is heard through: the driver's sources as they stand, when a driver is
// loaded (a look at its state, which creates none), else those of a fresh load.
void take_mixer(NimbaState* mixer) {
  NimbaOptions fresh = nimba_default_options();
  nimba_load(mixer, &fresh);
  struct stat info;
  const char* path = state_file_path();
  if (path == nullptr || stat(path, &info) != 0) {
    return;
  }
  static HostedState driver;
  state_call(&driver, nullptr, nullptr);
  if (driver.nimba.loaded) {
    memcpy(mixer->sources, driver.nimba.sources, sizeof mixer->sources);
  }
}

}  // namespace

int cmd_make_sqx_from(int count, char** words) {
  if (count < 2) {
    return control_bad_words(
        "make-sqx --from takes FILE OUT.SQX [--bank FILE] [--opl2] [--rate N]");
  }
  const char* bank_name = nullptr;
  bool opl3 = true;
  uint32_t rate = DEFAULT_RATE;
  for (int i = 2; i < count; i++) {
    bool valued = strcmp(words[i], "--bank") == 0 || strcmp(words[i], "--rate") == 0;
    if (valued && i + 1 == count) {
      return control_bad_words(std::string("a value is missing after ") + words[i]);
    }
    if (strcmp(words[i], "--bank") == 0) {
      bank_name = words[++i];
    } else if (strcmp(words[i], "--rate") == 0) {
      if (!words_number(words[++i], 0xFFFF, &rate) || rate == 0) {
        return control_bad_words(std::string("bad rate '") + words[i] + "' (1 to 65535)");
      }
    } else if (strcmp(words[i], "--opl2") == 0) {
      opl3 = false;
    } else {
      return control_bad_words(std::string("unknown word '") + words[i] +
                               "' after make-sqx --from");
    }
  }
  std::string bytes;
  if (!read_whole(words[0], &bytes)) {
    fprintf(stderr, "nimba: cannot read '%s': %s\n", words[0], strerror(errno));
    return NIMBA_EXIT_FAILED;
  }
  OplMusic music;
  if (bytes.compare(0, 8, "DBRAWOPL") == 0) {
    if (bank_name != nullptr || !opl3) {
      return control_bad_words("--bank and --opl2 are for MIDI files");
    }
    std::string problem = opl_music_from_dro(bytes, &music);
    if (!problem.empty()) {
      fprintf(stderr, "nimba: '%s' %s\n", words[0], problem.c_str());
      return NIMBA_EXIT_FAILED;
    }
  } else {
    if (bytes.size() < 4 || strncasecmp(bytes.c_str(), "MThd", 4) != 0) {
      fprintf(stderr, "nimba: '%s' is neither a MIDI file nor a DOSBox raw OPL capture (DRO)\n",
              words[0]);
      return NIMBA_EXIT_FAILED;
    }
    const Bank* bank;
    if (!choose_bank(bank_name, &bank)) {
      return NIMBA_EXIT_FAILED;
    }
    RenderOptions plain = {0, 0, 0, MIDI_FORMAT_NONE, MIDI_DEVICE_MPU, 1};
    uint16_t detail = 0;
    if (opl_music_play(words[0], &plain, bank, opl3, &music, &detail) != RENDER_DONE) {
      return report_refused(words[0], detail);
    }
  }
  std::string sqx = sqx_of(music, static_cast<uint16_t>(rate));
  std::ofstream out(words[1], std::ios::binary | std::ios::trunc);
  out.write(sqx.data(), static_cast<std::streamsize>(sqx.size()));
  out.close();
  if (!out) {
    fprintf(stderr, "nimba: cannot write '%s': %s\n", words[1], strerror(errno));
    return NIMBA_EXIT_FAILED;
  }
  return NIMBA_EXIT_OK;
}

int render_on_opl(const char* file, const RenderOptions* options, const OplRenderWords* words) {
  if (words->wav != nullptr && !wav_render_available()) {
    fprintf(stderr, "nimba: %s\n", wav_render(OplMusic(), nullptr, words->wav).c_str());
    return NIMBA_EXIT_FAILED;
  }
  const Bank* bank;
  if (!choose_bank(words->bank, &bank)) {
    return NIMBA_EXIT_FAILED;
  }
  OplMusic music;
  uint16_t detail = 0;
  RenderResult result = opl_music_play(file, options, bank, !words->opl2, &music, &detail);
  if (result == RENDER_FM_OPTIONS) {
    return control_bad_words("--tempo, --transpose and --repeat are for SQX files");
  }
  if (result == RENDER_REFUSED) {
    return report_refused(file, detail);
  }
  if (words->wav == nullptr) {
    print_opl_music(music);
    return NIMBA_EXIT_OK;
  }
  static NimbaState mixer;
  take_mixer(&mixer);
  std::string problem = wav_render(music, &mixer, words->wav);
  if (!problem.empty()) {
    fprintf(stderr, "nimba: %s\n", problem.c_str());
    return NIMBA_EXIT_FAILED;
  }
  return NIMBA_EXIT_OK;
}
