// START and PLAY: load a music file into the matching player and play it, or restart.
#include "music.h"

#include "text.h"

// What MUSIC uses of one of NIMBA's two music players.
struct MusicSide {
  uint16_t mask;             // bit in installed_mask and active_mask
  uint16_t buffer_selector;  // AX of GET_MUSIC_BUFFER
  uint16_t load;             // load function; play is load with bit 0 set
  uint16_t play;
  uint16_t midi_flag;  // for report_music_error
};

const MusicSide FM_SIDE = {MASK_FM, SIDE_SELECT_FM, FM_LOAD, FM_PLAY, 0};
const MusicSide MIDI_SIDE = {MASK_MIDI, SIDE_SELECT_MIDI, MIDI_LOAD, MIDI_PLAY, 1};

// Whether NIMBA holds a music buffer for `side` (CX non-zero).
static int buffer_allocated(const MusicSide& side) {
  driver_regs.ax = side.buffer_selector;  // AX: which side's buffer
  call_driver(GET_MUSIC_BUFFER);
  return driver_regs.cx != 0;
}

static void read_active_mask(void) {
  active_mask = call_driver(GET_ACTIVE_MUSIC) & MASK_MUSIC;
}

void opt_start(char* value) {
  if (value[0] == '\0') {
    restart_music();
    return;
  }
  // The value lies in option_text, which has room behind it for the completion.
  size_t room = static_cast<size_t>(option_text + OPTION_TEXT_SIZE - value);
  if (!resolve_music_file(value, room)) {
    report_music_error(ERR_FILE_NOT_FOUND, 0);
    return;
  }
  // The content decides: SQX files go to the FM player, every other file to the MIDI player.
  const MusicSide& side = detect_music_type(value) == MUSIC_TYPE_SQX ? FM_SIDE : MIDI_SIDE;
  if ((installed_mask & side.mask) == 0) {
    report_music_error(ERR_NOT_INSTALLED, side.midi_flag);
    return;
  }
  if (!buffer_allocated(side)) {
    report_music_error(ERR_NO_BUFFER, side.midi_flag);
    return;
  }
  // AX: offset of the completed file name, which NIMBA reads up to its zero byte
  driver_regs.ax = plat_near_address(value, static_cast<uint16_t>(text_length(value) + 1));
  uint16_t answer = call_driver(side.load);
  if (answer != 0) {
    report_music_error(answer == LOAD_ALREADY_ACTIVE ? ERR_ALREADY_ACTIVE : ERR_NOT_LOADED,
                       side.midi_flag);
    return;
  }
  call_driver(side.play);
  read_active_mask();
  if (!quiet) {
    plat_printf("Music file %s started.\n", value);
  }
}

void restart_music(void) {
  // The side to try first: the playing music, else the only player installed, else the player
  // that holds a buffer (MIDI before FM); none when no buffer is held.
  const MusicSide* first = nullptr;
  if (active_mask != 0) {
    first = active_mask == MASK_MIDI ? &MIDI_SIDE : &FM_SIDE;
  } else if (installed_mask == MASK_MIDI) {
    first = &MIDI_SIDE;
  } else if (installed_mask == MASK_FM) {
    first = &FM_SIDE;
  } else if (buffer_allocated(MIDI_SIDE)) {
    first = &MIDI_SIDE;
  } else if (buffer_allocated(FM_SIDE)) {
    first = &FM_SIDE;
  }

  if (first != nullptr) {
    call_driver(first->play);
  }
  read_active_mask();
  if (active_mask == 0) {
    if (first != nullptr) {
      call_driver(first == &FM_SIDE ? MIDI_SIDE.play : FM_SIDE.play);
    }
    read_active_mask();
  }
  if (active_mask == 0) {
    report_music_error(ERR_NOTHING_LOADED, 0);
  } else if (!quiet) {
    plat_printf("Music restarted.\n");
  }
}
