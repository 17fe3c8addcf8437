// NIMBA's MIDI sequencer: every channel and SysEx message of a standard MIDI file at its time,
// read from the whole file that the host keeps. Tracks of format 0 and 1 are merged by time
// (on a tie the earlier track in the file first), the patterns of format 2 play one after
// another; every tempo change applies from its tick on, whichever track holds it.
#include "driver.h"
#include "music_file.h"
#include "nimba.h"

// One byte of the file at *at, before `end`; 0 once the sequencer has found the file damaged.
static uint8_t file_byte(MidiSequencer* seq, uint32_t* at, uint32_t end) {
  uint8_t byte = 0;
  if (seq->error == 0 && (*at >= end || !nimba_midi_file_get(*at, &byte, 1))) {
    seq->error = DETAIL_BAD_MUSIC;
  }
  (*at)++;
  return byte;
}

// `count` bytes of the file at `at`, before `end`, as a big-endian number (count <= 4); 0 once
// the sequencer has found the file damaged.
static uint32_t file_number(MidiSequencer* seq, uint32_t at, uint32_t end, uint16_t count) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (seq->error == 0 && (at > end || count > end - at || !nimba_midi_file_get(at, bytes, count))) {
    seq->error = DETAIL_BAD_MUSIC;
  }
  return big_number(bytes, count);
}

static uint8_t track_byte(MidiSequencer* seq, MidiTrack* track) {
  return file_byte(seq, &track->at, track->end);
}

// A variable-length quantity: at most four bytes of seven bits each.
static uint32_t track_quantity(MidiSequencer* seq, MidiTrack* track) {
  uint32_t value = 0;
  for (uint16_t i = 0; i < 4; i++) {
    uint8_t byte = track_byte(seq, track);
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  seq->error = DETAIL_BAD_MUSIC;
  return 0;
}

// The delta time before the track's next event, when its chunk holds one more; the event must
// follow it.
static void next_delta(MidiSequencer* seq, MidiTrack* track) {
  if (track->at < track->end) {
    uint32_t tick = track->tick + track_quantity(seq, track);
    track->tick = tick < track->tick ? 0xFFFFFFFFUL : tick;
    if (track->at >= track->end) {
      seq->error = DETAIL_BAD_MUSIC;
    }
  }
}

static bool is_smpte(uint16_t division) {
  return (division & 0x8000) != 0;
}

uint16_t sequencer_start(MidiSequencer* seq, uint32_t size) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(seq);
  for (uint16_t i = 0; i < sizeof *seq; i++) {
    bytes[i] = 0;
  }
  uint32_t length = file_number(seq, 4, size, 4);
  seq->format = static_cast<uint16_t>(file_number(seq, 8, size, 2));
  uint16_t count = static_cast<uint16_t>(file_number(seq, 10, size, 2));
  uint16_t division = static_cast<uint16_t>(file_number(seq, 12, size, 2));
  seq->division = division;
  uint32_t at = 14;
  // Ticks per quarter note, or SMPTE: frames per second as a negative high byte (29 stands for
  // 29.97) and ticks per frame in the low byte.
  uint32_t frames = static_cast<uint8_t>(0x100 - reg_high(division));
  uint32_t per_frame = reg_low(division);
  seq->per_tick = MIDI_DEFAULT_TEMPO;
  seq->scale = static_cast<uint32_t>(division) * 1000;
  if (is_smpte(division)) {
    seq->per_tick = frames == 29 ? 100000UL : 1000UL;
    seq->scale = (frames == 29 ? 2997UL : frames) * per_frame;
    if ((frames != 24 && frames != 25 && frames != 29 && frames != 30) || per_frame == 0) {
      seq->scale = 0;
    }
  }
  if (length < 6 || length - 6 > size - at || seq->format > 2 || seq->scale == 0) {
    seq->error = DETAIL_BAD_MUSIC;
  }
  // The sequencer takes the track count of a header that is whole, and only when its table holds
  // that many: a file that declares more is refused and leaves none.
  if (seq->error == 0) {
    if (count > MIDI_TRACKS_MAX) {
      return DETAIL_TOO_MANY_TRACKS;
    }
    seq->count = count;
  }
  // Every track the header declares must be there, each chunk inside the file; chunks of other
  // kinds are skipped, and the bytes after the last track are not read.
  at += length - 6;
  uint16_t index = 0;
  while (index < seq->count && seq->error == 0) {
    uint32_t id = file_number(seq, at, size, 4);
    length = file_number(seq, at + 4, size, 4);
    at += 8;
    if (length > size - at) {
      seq->error = DETAIL_BAD_MUSIC;
    }
    if (seq->error == 0 && is_magic(id, MIDI_TRACK_MAGIC)) {
      MidiTrack* track = &seq->tracks[index++];
      track->at = at;
      track->end = at + length;
      next_delta(seq, track);
    }
    at += length;
  }
  return seq->error;
}

// Plays the event the track stands on, at `ms`, as `format` maps it, and reads the delta time
// after it.
static void play_event(MidiSequencer* seq, MidiTrack* track, uint32_t ms, uint16_t format) {
  bool send = format != MIDI_FORMAT_NONE;
  uint8_t message[3];
  uint8_t status = track_byte(seq, track);
  uint16_t have = 1;
  if (status < 0x80) {
    // Running status: this byte is the first data byte of the track's last channel message.
    message[1] = status;
    have = 2;
    status = static_cast<uint8_t>(track->running);
    if (status == 0) {
      seq->error = DETAIL_BAD_MUSIC;
    }
  }
  message[0] = status;
  if (status < 0xF0) {
    // A channel message: program change and channel pressure carry one data byte, the others two.
    track->running = status;
    uint16_t length = (status & 0xE0) == 0xC0 ? 2 : 3;
    for (; have < length; have++) {
      message[have] = track_byte(seq, track);
    }
    for (uint16_t i = 1; i < length; i++) {
      if (message[i] & 0x80) {
        seq->error = DETAIL_BAD_MUSIC;
      }
    }
    // The message goes out on the channel the MIDI format gives it, or not at all.
    uint8_t channel = midi_map_channel(format, status & 0x0F);
    message[0] = static_cast<uint8_t>((status & 0xF0) | channel);
    for (uint16_t i = 0; channel != MIDI_CHANNEL_DROPPED && seq->error == 0 && i < length; i++) {
      midi_send(message[i], i == 0, ms);
    }
  } else {
    uint8_t type = status == 0xFF ? track_byte(seq, track) : 0;
    uint32_t length = track_quantity(seq, track);
    if (length > track->end - track->at) {
      seq->error = DETAIL_BAD_MUSIC;
    }
    if (status == 0xFF) {
      // A meta event only times the music, or marks a place in it; running status goes on
      // after it.
      if (type == 0x51 && length == 3 && !is_smpte(seq->division)) {
        seq->per_tick = file_number(seq, track->at, track->end, 3);
      }
      // A marker is handed on as the music's markers 1, 2, ... (as an SQX file numbers them).
      if (type == 0x06 && send && seq->error == 0) {
        nimba_marker_out(++seq->markers, ms);
      }
      track->at += length;
      if (type == 0x2F) {
        // End of track: whatever its chunk still holds is not played.
        track->at = track->end;
      }
    } else if (status == 0xF0 || status == 0xF7) {
      // SysEx: F0 and the bytes after its length; F7 (an escape) sends its bytes as they are.
      // Either ends running status.
      track->running = 0;
      if (status == 0xF0 && send) {
        midi_send(status, 1, ms);
      }
      for (uint32_t i = 0; i < length && seq->error == 0; i++) {
        uint8_t byte = track_byte(seq, track);
        if (send) {
          midi_send(byte, status == 0xF7 && i == 0, ms);
        }
      }
    } else {
      // System common and real-time status bytes have no place in a file.
      seq->error = DETAIL_BAD_MUSIC;
    }
  }
  next_delta(seq, track);
}

bool sequencer_run(MidiSequencer* seq, uint32_t until_ms, uint16_t format) {
  bool patterns = seq->format == 2;
  while (seq->error == 0) {
    // The track whose event comes next: the lowest tick, the earlier track on a tie; in
    // format 2 the first track that has not ended.
    MidiTrack* next = nullptr;
    uint16_t index = 0;
    for (uint16_t i = 0; i < seq->count && !(patterns && next != nullptr); i++) {
      MidiTrack* track = &seq->tracks[i];
      if (track->at < track->end && (next == nullptr || track->tick < next->tick)) {
        next = track;
        index = i;
      }
    }
    if (next == nullptr) {
      break;
    }
    if (patterns && index != seq->pattern) {
      // Format 2: the next pattern starts where the last one ended, at the tempo a file starts
      // with.
      seq->pattern = index;
      seq->tick = 0;
      if (!is_smpte(seq->division)) {
        seq->per_tick = MIDI_DEFAULT_TEMPO;
      }
    }
    uint32_t rest;
    uint32_t part =
        mul_div(next->tick - seq->tick, seq->per_tick, seq->tick_rest, seq->scale, &rest);
    uint32_t at_ms = seq->tick_ms + part < part ? 0xFFFFFFFFUL : seq->tick_ms + part;
    if (at_ms > until_ms) {
      seq->due_ms = at_ms;
      return true;
    }
    seq->tick = next->tick;
    seq->tick_ms = at_ms;
    seq->tick_rest = rest;
    play_event(seq, next, at_ms, format);
  }
  // Nothing is due once the music has ended, however it was played up to here.
  seq->due_ms = 0;
  return false;
}
