// NIMBA's MIDI sequencer. A load merges the tracks of a standard MIDI file into one stream in
// time order (tracks of format 0 and 1 by time, on a tie the earlier track in the file first;
// the patterns of format 2 one after another; every tempo change from its tick on, whichever
// track holds it), with each message's time in milliseconds. The player then reads that stream
// from its start to its end: it needs no cursor per track, and reads its bytes in order, which
// lets the host keep them out of reach of an interrupt and hand them over through a window. The
// player applies the MIDI format as it sends, so that a change of format takes effect at once.
// Where a stream would be larger than its file and the host keeps the file where the timer can
// read it at any time, the player merges the file as it plays instead: the merge's progress
// lies in the state and its track cursors in the MIDI buffer, it puts the stream's records into
// a small buffer of the state, and the player reads them from there as it would read them from
// the host, so that both ways send the same.
#include "driver.h"
#include "music_file.h"
#include "nimba.h"

namespace {

// Whether the host may hold the file in the model's memory (see nimba_keep_view).
#if defined(NIMBA_HOST_NO_VIEW)
const bool FILE_IN_PLACE = false;
#else
const bool FILE_IN_PLACE = true;
#endif

// What one run of the merge works with besides its progress: the track cursors, where the
// stream goes, and the file's bytes at hand.
const uint16_t FILE_AHEAD = 8;
const uint16_t SPAN_MAX = 128;
struct Run {
  MidiMerge* progress;  // where the merge's progress is kept between runs
  MidiTrack* tracks;
  uint8_t* merged;  // where the stream is held for the player
  bool write;       // the stream goes to the host (KEEP_MIDI)
  bool hold;        // the stream goes to the merge's `merged`
  bool in_place;    // a load's merge that reads the file in place and writes the stream only
  // The bytes not yet handed to the host.
  uint16_t fill;
  uint8_t pending[32];
  // The file's bytes at hand: `count` of them from byte `from` on at `bytes`, the whole file
  // where the host lets the merge read it in place, else those read at once from the host by
  // nimba_keep_get into `ahead` (a channel message with the delta time after it mostly comes in
  // one read).
  const uint8_t* bytes;
  uint32_t from;
  uint32_t count;
  uint8_t ahead[FILE_AHEAD];
  // Where the host does not let the merge read the file in place, the room the track cursors
  // leave in their buffer is shared out among the tracks: `span` bytes each (0: too little for
  // any), in which a track holds its next `ahead` bytes, read at once, so that tracks taking
  // turns need no read of the host's each. The track being merged holds them up to `span_end`.
  uint8_t* spans;
  uint16_t span;
  uint8_t* span_end;
};

// One merge runs at a time, within one call of the model: its tools lie here rather than on the
// stack, and so does its progress while it runs, copied from where it is kept and back, which
// the merge reaches by the shortest addresses.
Run run;
MidiMerge merge;

// Copied four bytes at a time: the merge's progress is copied in and out at every run.
void copy_merge(MidiMerge* to, const MidiMerge* from) {
  static_assert(sizeof *to % 4 == 0 && alignof(MidiMerge) == 4, "the progress copies by words");
  uint32_t* into = reinterpret_cast<uint32_t*>(to);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(from);
  for (uint16_t i = 0; i < sizeof *to / 4; i++) {
    into[i] = words[i];
  }
}

// Shares the room behind the cursors of the file's tracks out among them (see Run).
void share_spans(void) {
  uint16_t count = merge.count;
  run.span = 0;
  run.spans = reinterpret_cast<uint8_t*>(run.tracks + count);
  if (run.bytes == run.ahead && count != 0 && count < MIDI_TRACKS_MAX) {
    uint16_t span = static_cast<uint16_t>((MIDI_BUFFER_SIZE - count * sizeof(MidiTrack)) / count);
    run.span = span < SPAN_MAX ? span : SPAN_MAX;
  }
  run.span_end = run.spans + run.span;
}

// The track merged next: its span's end.
[[gnu::always_inline]] inline void track_select(const MidiTrack* track) {
  run.span_end = run.spans + static_cast<uint16_t>(track - run.tracks + 1) * run.span;
}

void run_begin(MidiMerge* progress, MidiTrack* tracks, uint8_t* merged, bool write) {
  run.progress = progress;
  run.tracks = tracks;
  run.merged = merged;
  const uint8_t* view = nimba_keep_view(KEEP_FILE, progress->size);
  run.bytes = view != nullptr ? view : run.ahead;
  run.from = 0;
  run.count = view != nullptr ? progress->size : 0;
  run.write = write;
  run.hold = merged != nullptr;
  run.in_place = FILE_IN_PLACE && view != nullptr && write && merged == nullptr;
  run.fill = 0;
  copy_merge(&merge, progress);
  share_spans();
}

void run_end(void) {
  copy_merge(run.progress, &merge);
}

void damaged(uint32_t at) {
  if (merge.error == 0) {
    merge.error = DETAIL_BAD_MUSIC;
    merge.error_at = at;
  }
}

// One byte of the file at *at, before `end`, from the host; 0 once the file is found damaged.
uint8_t file_byte(uint32_t* at, uint32_t end) {
  uint8_t byte = 0;
  if (merge.error == 0 && (*at >= end || !nimba_keep_get(KEEP_FILE, *at, &byte, 1))) {
    damaged(*at);
  }
  (*at)++;
  return byte;
}

// `count` bytes of the file at `at`, before `end`, as a big-endian number (count <= 4); 0 once
// the file is found damaged.
uint32_t file_number(uint32_t at, uint32_t end, uint16_t count) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (merge.error == 0 &&
      (at > end || count > end - at || !nimba_keep_get(KEEP_FILE, at, bytes, count))) {
    damaged(at);
  }
  return big_number(bytes, count);
}

// The next byte of the track, where it is not at hand: read at once with the bytes after it,
// into the track's span where it has one. Apart from track_byte, whose quick path then saves no
// registers.
[[gnu::noinline]] uint8_t track_byte_read(MidiTrack* track) {
  uint32_t at = track->at;
  if (at < track->end && merge.error == 0 && run.span != 0) {
    uint32_t left = track->end - at;
    uint16_t count = left < run.span ? static_cast<uint16_t>(left) : run.span;
    uint8_t* into = run.span_end - count;
    if (nimba_keep_get(KEEP_FILE, at, into, count)) {
      track->at++;
      track->ahead = static_cast<uint16_t>(count - 1);
      return into[0];
    }
  }
  if (at < track->end && merge.error == 0 && run.bytes == run.ahead) {
    uint32_t left = track->end - at;
    uint16_t count = left < FILE_AHEAD ? static_cast<uint16_t>(left) : FILE_AHEAD;
    run.count = 0;
    if (nimba_keep_get(KEEP_FILE, at, run.ahead, count)) {
      run.from = at;
      run.count = count;
      track->at++;
      return run.ahead[0];
    }
  }
  return file_byte(&track->at, track->end);
}

// The merge's most frequent step, inlined where it is taken.
[[gnu::always_inline]] inline uint8_t track_byte(MidiTrack* track) {
  // Mostly the byte is at hand: in the track's span, or inside its track.
  uint16_t ahead = track->ahead;
  if (ahead != 0 && ahead < run.span) {
    track->ahead = static_cast<uint16_t>(ahead - 1);
    track->at++;
    return run.span_end[-static_cast<int16_t>(ahead)];
  }
  uint32_t at = track->at;
  uint32_t within = at - run.from;
  if (within < run.count && at < track->end) {
    track->at = at + 1;
    return run.bytes[within];
  }
  return track_byte_read(track);
}

// Passes `length` bytes of the track.
void track_skip(MidiTrack* track, uint32_t length) {
  track->at += length;
  track->ahead = length < track->ahead ? static_cast<uint16_t>(track->ahead - length) : 0;
}

// A variable-length quantity after its first byte `first`: at most four bytes of seven bits
// each.
[[gnu::noinline]] uint32_t track_quantity_rest(MidiTrack* track, uint8_t first) {
  uint32_t value = first & 0x7F;
  for (uint16_t i = 1; i < 4; i++) {
    uint8_t byte = track_byte(track);
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  damaged(track->at);
  return 0;
}

// A variable-length quantity: mostly (a delta time) a byte alone, taken inline.
[[gnu::always_inline]] inline uint32_t track_quantity(MidiTrack* track) {
  uint8_t first = track_byte(track);
  return (first & 0x80) == 0 ? first : track_quantity_rest(track, first);
}

// The delta time before the track's next event, when its chunk holds one more; the event must
// follow it.
[[gnu::always_inline]] inline void next_delta(MidiTrack* track) {
  if (track->at < track->end) {
    uint32_t tick = track->tick + track_quantity(track);
    track->tick = tick < track->tick ? 0xFFFFFFFFUL : tick;
    if (track->at >= track->end) {
      damaged(track->at);
    }
  }
}

bool is_smpte(uint16_t division) {
  return (division & 0x8000) != 0;
}

// One byte of the stream for the host, handed over 32 at a time.
[[gnu::noinline]] void put_pending(uint8_t byte) {
  run.pending[run.fill++] = byte;
  if (run.fill == sizeof run.pending) {
    nimba_keep_put(KEEP_MIDI, merge.out_size + 1 - run.fill, run.pending, run.fill);
    run.fill = 0;
  }
}

// One byte of the stream: handed to the host when the stream is written, or held for the
// player (the merge's frequent step as the player reads: inlined where it is taken).
[[gnu::always_inline]] inline void put_byte(uint8_t byte) {
  if (run.write) {
    put_pending(byte);
  }
  if (run.hold) {
    if (merge.held < MERGED_BYTES) {
      run.merged[merge.held++] = byte;
    } else {
      damaged(merge.size);
    }
  }
  merge.out_size++;
}

// A record's time: the milliseconds since the record before, as a variable-length quantity.
[[gnu::noinline]] void put_time_long(uint32_t delta) {
  uint8_t groups[5];
  uint16_t count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(delta & 0x7F);
    delta >>= 7;
  } while (delta != 0);
  while (count-- > 0) {
    put_byte(static_cast<uint8_t>(groups[count] | (count != 0 ? 0x80 : 0)));
  }
}

// Mostly a time of one byte, taken inline.
[[gnu::always_inline]] inline void put_time(uint32_t ms) {
  uint32_t delta = ms - merge.out_ms;
  merge.out_ms = ms;
  if (delta < 0x80) {
    put_byte(static_cast<uint8_t>(delta));
  } else {
    put_time_long(delta);
  }
}

// The merge back at the start of the file, for the file's `size` bytes; whether it is live
// stays.
void merge_clear(uint32_t size) {
  uint16_t live = merge.live;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&merge);
  for (uint16_t i = 0; i < sizeof merge; i++) {
    bytes[i] = 0;
  }
  merge.size = size;
  merge.live = live;
}

// Reads the header and the track chunks and sets every track at its first event.
void merge_start(void) {
  uint32_t size = merge.size;
  uint32_t length = file_number(4, size, 4);
  merge.format = static_cast<uint16_t>(file_number(8, size, 2));
  uint16_t count = static_cast<uint16_t>(file_number(10, size, 2));
  uint16_t division = static_cast<uint16_t>(file_number(12, size, 2));
  merge.division = division;
  uint32_t at = 14;
  // Ticks per quarter note, or SMPTE: frames per second as a negative high byte (29 stands for
  // 29.97) and ticks per frame in the low byte.
  uint32_t frames = static_cast<uint8_t>(0x100 - reg_high(division));
  uint32_t per_frame = reg_low(division);
  merge.per_tick = MIDI_DEFAULT_TEMPO;
  merge.scale = static_cast<uint32_t>(division) * 1000;
  if (is_smpte(division)) {
    merge.per_tick = frames == 29 ? 100000UL : 1000UL;
    merge.scale = (frames == 29 ? 2997UL : frames) * per_frame;
    if ((frames != 24 && frames != 25 && frames != 29 && frames != 30) || per_frame == 0) {
      merge.scale = 0;
    }
  }
  if (length < 6 || length - 6 > size - at || merge.format > 2 || merge.scale == 0) {
    damaged(length < 6 || length - 6 > size - at ? 4 : merge.format > 2 ? 8 : 12);
  }
  // The track count is taken from a header that is whole only.
  if (merge.error != 0) {
    return;
  }
  merge.count = count;
  if (count > MIDI_TRACKS_MAX) {
    return;
  }
  share_spans();
  // Every track the header declares must be there, each chunk inside the file; chunks of other
  // kinds are skipped, and the bytes after the last track are not read.
  at += length - 6;
  uint16_t index = 0;
  while (index < merge.count && merge.error == 0) {
    uint32_t id = file_number(at, size, 4);
    length = file_number(at + 4, size, 4);
    if (merge.error == 0 && length > size - at - 8) {
      damaged(at + 4);
    }
    at += 8;
    if (merge.error == 0 && is_magic(id, MIDI_TRACK_MAGIC)) {
      MidiTrack* track = &run.tracks[index++];
      track->at = at;
      track->end = at + length;
      track->tick = 0;
      track->running = 0;
      track->ahead = 0;
      track_select(track);
      next_delta(track);
    }
    at += length;
  }
}

// One piece of the SysEx message (or escape, `kind`) that the track stands in, at the tick
// reached.
void sysex_piece(MidiTrack* track, uint8_t kind) {
  uint32_t left = merge.sysex_left;
  uint16_t piece = left < STREAM_CHUNK ? static_cast<uint16_t>(left) : STREAM_CHUNK;
  put_time(merge.tick_ms);
  put_byte(kind);
  put_byte(static_cast<uint8_t>(piece));
  for (uint16_t i = 0; i < piece && merge.error == 0; i++) {
    put_byte(track_byte(track));
  }
  merge.sysex_left = merge.error == 0 ? left - piece : 0;
}

// Whether the stream's record of a channel message under `status` (`two`: with two data bytes,
// the last at *last) names its status byte, and the stream's two kept status bytes after it.
// Two tracks taking turns each keep their running status: a message under the status before
// the last one marks its last data byte instead of repeating the status byte.
[[gnu::always_inline]] inline bool status_named(uint8_t status, bool two, uint8_t* last) {
  bool named = false;
  if (two && status == merge.out_previous && (merge.out_running & 0xE0) != 0xC0) {
    *last |= 0x80;
  } else if (status != merge.out_running) {
    named = true;
  } else {
    return false;
  }
  merge.out_previous = merge.out_running;
  merge.out_running = status;
  return named;
}

// A load's most frequent event where the host holds the file in place: a channel message whose
// bytes and the one-byte delta time after it lie inside its track, at most 127 ms after the
// record before, put as one record without a check for each byte. False, with nothing read or
// put, for any other event: the general path takes it.
bool message_in_place(MidiTrack* track, uint32_t ms) {
  uint32_t at = track->at;
  uint32_t delta_ms = ms - merge.out_ms;
  if (track->end - at < 8 || delta_ms >= 0x80 || merge.error != 0) {
    return false;
  }
  const uint8_t* bytes = run.bytes + at;
  uint8_t status = bytes[0];
  uint16_t read = 1;
  if (status < 0x80) {
    status = static_cast<uint8_t>(track->running);
    read = 0;
  }
  if (status < 0x80 || status >= 0xF0) {
    return false;
  }
  uint8_t first = bytes[read++];
  bool two = (status & 0xE0) != 0xC0;
  uint8_t second = two ? bytes[read++] : 0;
  uint8_t delta = bytes[read++];
  if (((first | second | delta) & 0x80) != 0) {
    return false;
  }
  // Room for the record, and for put_pending's next byte after it.
  if (run.fill >= sizeof run.pending - 4) {
    nimba_keep_put(KEEP_MIDI, merge.out_size - run.fill, run.pending, run.fill);
    run.fill = 0;
  }
  uint8_t* out = run.pending + run.fill;
  uint8_t* put = out;
  *put++ = static_cast<uint8_t>(delta_ms);
  if (status_named(status, two, &second)) {
    *put++ = status;
  }
  *put++ = first;
  if (two) {
    *put++ = second;
  }
  uint16_t count = static_cast<uint16_t>(put - out);
  run.fill = static_cast<uint16_t>(run.fill + count);
  merge.out_size += count;
  merge.out_ms = ms;
  track->running = status;
  track->at = at + read;
  uint32_t tick = track->tick + delta;
  track->tick = tick < track->tick ? 0xFFFFFFFFUL : tick;
  return true;
}

// Merges the event the track stands on, at `ms`, and reads the delta time after it (after a
// SysEx message, once its last piece is merged: the steps after merge the others).
void merge_event(MidiTrack* track, uint32_t ms) {
  if (FILE_IN_PLACE && run.in_place && message_in_place(track, ms)) {
    return;
  }
  uint8_t message[3];
  uint32_t event_at = track->at;
  uint8_t status = track_byte(track);
  uint16_t have = 1;
  if (status < 0x80) {
    // Running status: this byte is the first data byte of the track's last channel message.
    message[1] = status;
    have = 2;
    status = static_cast<uint8_t>(track->running);
    if (status == 0) {
      damaged(event_at);
    }
  }
  message[0] = status;
  if (status < 0xF0) {
    // A channel message: program change and channel pressure carry one data byte, the others two.
    track->running = status;
    uint16_t length = (status & 0xE0) == 0xC0 ? 2 : 3;
    for (; have < length; have++) {
      message[have] = track_byte(track);
    }
    for (uint16_t i = 1; i < length; i++) {
      if (message[i] & 0x80) {
        damaged(event_at);
      }
    }
    if (merge.error == 0) {
      put_time(ms);
      if (status_named(status, length == 3, &message[2])) {
        put_byte(status);
      }
      for (uint16_t i = 1; i < length; i++) {
        put_byte(message[i]);
      }
    }
  } else {
    uint8_t type = status == 0xFF ? track_byte(track) : 0;
    uint32_t length = track_quantity(track);
    if (length > track->end - track->at) {
      damaged(event_at);
    }
    if (status == 0xFF) {
      // A meta event only times the music, or marks a place in it (a record of its own, which
      // the player numbers); running status goes on after it.
      if (type == 0x51 && length == 3 && !is_smpte(merge.division)) {
        merge.per_tick = file_number(track->at, track->end, 3);
      }
      if (type == 0x06 && merge.error == 0) {
        put_time(ms);
        put_byte(STREAM_MARKER);
      }
      track_skip(track, length);
      if (type == 0x2F) {
        // End of track: whatever its chunk still holds is not played.
        track->at = track->end;
        track->ahead = 0;
      }
    } else if (status == 0xF0 || status == 0xF7) {
      // SysEx: F0 and the bytes after its length; F7 (an escape) sends its bytes as they are.
      // Either ends the track's running status. The stream holds them in pieces, the first
      // here, the others in the steps that follow.
      track->running = 0;
      merge.sysex_left = length;
      sysex_piece(track, status);
    } else {
      // System common and real-time status bytes have no place in a file.
      damaged(event_at);
    }
  }
  if (merge.sysex_left == 0) {
    next_delta(track);
  }
}

// Merges the next step of the music: the next event in time order, the next piece of a SysEx
// message, or after the last event (or once the file turned out damaged) the stream's end. A
// step puts at most one record.
void merge_step(void) {
  if (merge.sysex_left != 0 && merge.last < merge.count) {
    MidiTrack* track = &run.tracks[merge.last];
    track_select(track);
    sysex_piece(track, STREAM_MORE);
    if (merge.sysex_left == 0) {
      next_delta(track);
    }
    return;
  }
  bool patterns = merge.format == 2;
  // The track whose event comes next: the lowest tick, the earlier track on a tie; in format 2
  // the first track that has not ended.
  MidiTrack* next = nullptr;
  uint16_t index = 0;
  // No track stands before the tick reached, and those before the last one merged that stood
  // on it were merged before it: the first from that one on that stands on it comes next.
  if (!patterns) {
    uint32_t tick = merge.tick;
    for (uint16_t i = merge.last; i < merge.count; i++) {
      MidiTrack* track = &run.tracks[i];
      if (track->tick == tick && track->at < track->end) {
        next = track;
        index = i;
        break;
      }
    }
  }
  // Else the lowest tick, the earlier track on a tie.
  if (next == nullptr) {
    for (uint16_t i = 0; i < merge.count && !(patterns && next != nullptr); i++) {
      MidiTrack* track = &run.tracks[i];
      if (track->at < track->end && (next == nullptr || track->tick < next->tick)) {
        next = track;
        index = i;
      }
    }
  }
  if (next == nullptr || merge.error != 0) {
    put_time(merge.tick_ms);
    put_byte(STREAM_END);
    merge.ended = 1;
    return;
  }
  if (patterns && index != merge.pattern) {
    // Format 2: the next pattern starts where the last one ended, at the tempo a file starts
    // with.
    merge.pattern = index;
    merge.tick = 0;
    if (!is_smpte(merge.division)) {
      merge.per_tick = MIDI_DEFAULT_TEMPO;
    }
  }
  if (next->tick != merge.tick) {
    uint32_t rest;
    uint32_t part =
        mul_div(next->tick - merge.tick, merge.per_tick, merge.tick_rest, merge.scale, &rest);
    merge.tick_ms = merge.tick_ms + part < part ? 0xFFFFFFFFUL : merge.tick_ms + part;
    merge.tick = next->tick;
    merge.tick_rest = rest;
  }
  merge.last = index;
  track_select(next);
  merge_event(next, merge.tick_ms);
}

// Hands the bytes of the stream not yet handed over to the host.
void flush(void) {
  if (run.write && run.fill != 0) {
    nimba_keep_put(KEEP_MIDI, merge.out_size - run.fill, run.pending, run.fill);
    run.fill = 0;
  }
}

// Where the player plays the file itself: whether the merged stream's record at `at` is held.
// The merge puts whole records, so where the first byte of one is held, all of it is. Once the
// player has read all that is held, the merge goes on from the start of `merged`, as far as it
// has room for. KEEP_GONE where the player asks for bytes it passed or that are not merged yet,
// or the file can no longer be merged.
uint16_t live_ready(NimbaState* state, uint32_t at) {
  MidiMerge* progress = &state->merge;
  if (progress->held > MERGED_BYTES || at < progress->held_at ||
      at - progress->held_at > progress->held || progress->count > MIDI_TRACKS_MAX) {
    return KEEP_GONE;
  }
  if (at - progress->held_at < progress->held || progress->ended) {
    return KEEP_READY;
  }
  progress->held = 0;
  progress->held_at = at;
  run_begin(progress, reinterpret_cast<MidiTrack*>(state->midi_buffer), state->merged, false);
  while (!merge.ended && merge.error == 0 && merge.held <= MERGED_BYTES - STREAM_RECORD_MAX) {
    merge_step();
  }
  run_end();
  return merge.error == 0 ? KEEP_READY : KEEP_GONE;
}

// The player reads each record from the state's `merged`, where the merge puts the stream's
// records where the file plays itself, and where the host keeps the stream a copy of it holds
// up to PLAYER_FILL bytes from the record on: one read of the host's serves the records of many
// channel messages, which the player then reads in place. A record but a SysEx piece is at most
// RECORD_SHORT bytes long (a time of five bytes, the kind, two data bytes): the copy is made
// afresh where fewer are left in it before the stream's end, or where a SysEx piece runs past it.
const uint16_t PLAYER_FILL = 256;
const uint16_t RECORD_SHORT = 8;
static_assert(PLAYER_FILL <= MERGED_BYTES && PLAYER_FILL >= STREAM_RECORD_MAX,
              "the copy of the stream holds a whole record in the state's merged");

// Where the host keeps the stream: whether the `need` bytes of the stream at `at` (or all up to
// its end) are in `merged`, where they are copied first where they are not. KEEP_LATER and
// KEEP_GONE as the host answers; KEEP_GONE too for bytes past the stream's end.
uint16_t kept_ready(NimbaState* state, uint32_t at, uint16_t need) {
  MidiMerge* copy = &state->merge;
  uint32_t size = copy->out_size;
  if (at >= size) {
    return KEEP_GONE;
  }
  uint32_t rest = size - at;
  uint32_t from = at - copy->held_at;
  if (at >= copy->held_at && copy->held <= MERGED_BYTES && from <= copy->held) {
    uint16_t left = static_cast<uint16_t>(copy->held - from);
    if (left >= need || left == rest) {
      return KEEP_READY;
    }
  }
  copy->held = 0;
  uint16_t count = rest < PLAYER_FILL ? static_cast<uint16_t>(rest) : PLAYER_FILL;
  uint16_t ready = nimba_keep_ready(KEEP_MIDI, at, count);
  bool got = ready == KEEP_READY && nimba_keep_get(KEEP_MIDI, at, state->merged, count);
  if (ready == KEEP_READY && !got) {
    // The host hands over fewer at once: a whole record at least.
    count = rest < STREAM_RECORD_MAX ? static_cast<uint16_t>(rest) : STREAM_RECORD_MAX;
    ready = nimba_keep_ready(KEEP_MIDI, at, count);
    got = ready == KEEP_READY && nimba_keep_get(KEEP_MIDI, at, state->merged, count);
  }
  if (ready != KEEP_READY) {
    return ready;
  }
  if (!got) {
    return KEEP_GONE;
  }
  copy->held_at = at;
  copy->held = count;
  return count >= need || count == rest ? KEEP_READY : KEEP_GONE;
}

// The bytes of the record the player reads, from `merged`: `count` of them at `bytes`.
struct Record {
  const uint8_t* bytes;
  uint16_t count;
  uint16_t next;  // the next of them to hand out
  bool short_;    // the record ran past them
};

// The player's most frequent step, inlined where it is taken.
[[gnu::always_inline]] inline uint8_t record_byte(Record* record) {
  if (record->next < record->count) {
    return record->bytes[record->next++];
  }
  record->short_ = true;
  return 0;
}

}  // namespace

uint16_t sequencer_merge(MidiMerge* progress, MidiTrack* tracks, uint32_t size, bool write,
                         MidiFacts* facts) {
  progress->size = size;
  run_begin(progress, tracks, nullptr, write);
  merge_clear(size);
  merge_start();
  facts->format = merge.format;
  facts->tracks = merge.count;
  facts->division = merge.division;
  if (merge.error == 0 && merge.count > MIDI_TRACKS_MAX) {
    run_end();
    return DETAIL_TOO_MANY_TRACKS;
  }
  while (!merge.ended) {
    merge_step();
  }
  flush();
  run_end();
  facts->duration_ms = merge.tick_ms;
  facts->stream_size = merge.out_size;
  facts->error_at = merge.error_at;
  return merge.error;
}

bool stream_start(NimbaState* state) {
  MidiStream* stream = &state->stream;
  stream->at = 0;
  stream->ms = 0;
  stream->running = 0;
  stream->previous = 0;
  stream->error = 0;
  stream->markers = 0;
  stream->due_ms = 0;
  MidiMerge* progress = &state->merge;
  if (!progress->live) {
    // Nothing of the stream is copied yet.
    progress->held = 0;
    progress->held_at = 0;
    return nimba_keep_ready(KEEP_MIDI, 0, 1) != KEEP_GONE;
  }
  // The file plays itself: its merge starts afresh, with nothing merged yet.
  if (nimba_keep_ready(KEEP_FILE, 0, 1) == KEEP_GONE) {
    return false;
  }
  run_begin(progress, reinterpret_cast<MidiTrack*>(state->midi_buffer), state->merged, false);
  merge_clear(progress->size);
  merge_start();
  run_end();
  return merge.error == 0 && merge.count <= MIDI_TRACKS_MAX;
}

bool stream_run(NimbaState* state, uint32_t until_ms, uint16_t format) {
  MidiStream* stream = &state->stream;
  MidiMerge* held = &state->merge;
  bool send = format != MIDI_FORMAT_NONE;
  uint16_t need = RECORD_SHORT;
  while (stream->error == 0) {
    uint16_t ready =
        held->live ? live_ready(state, stream->at) : kept_ready(state, stream->at, need);
    if (ready == KEEP_LATER) {
      // Due now: the next sync tries again.
      stream->due_ms = 0;
      return true;
    }
    if (ready != KEEP_READY) {
      stream->error = DETAIL_BAD_MUSIC;
      break;
    }
    uint16_t from = static_cast<uint16_t>(stream->at - held->held_at);
    Record record = {state->merged + from, static_cast<uint16_t>(held->held - from), 0, false};
    uint32_t delta = 0;
    uint8_t byte;
    uint16_t groups = 0;
    do {
      byte = record_byte(&record);
      delta = (delta << 7) | (byte & 0x7F);
    } while ((byte & 0x80) != 0 && ++groups < 5);
    uint32_t ms = stream->ms + delta;
    if (ms > until_ms && !record.short_) {
      // Not yet: the record stays for a later run.
      stream->due_ms = ms;
      return true;
    }
    uint8_t kind = record_byte(&record);
    if (record.short_) {
      stream->error = DETAIL_BAD_MUSIC;
      break;
    }
    if (kind < STREAM_SYSEX) {
      // A channel message, the most frequent record; a data byte first repeats the last status
      // byte, or with the last data byte's top bit set the one before it.
      uint8_t status = kind;
      uint8_t data = 0;
      if (kind < 0x80) {
        status = static_cast<uint8_t>(stream->running);
        data = kind;
      } else {
        data = record_byte(&record);
        stream->previous = stream->running;
      }
      bool two = (status & 0xE0) != 0xC0;
      uint8_t last = two ? record_byte(&record) : 0;
      if (record.short_) {
        stream->error = DETAIL_BAD_MUSIC;
        break;
      }
      need = RECORD_SHORT;
      stream->ms = ms;
      if (last & 0x80) {
        status = static_cast<uint8_t>(stream->previous);
        stream->previous = stream->running;
        last &= 0x7F;
      }
      stream->running = status;
      // The message goes out on the channel the MIDI format gives it (the general format
      // passes each as it is), or not at all.
      uint8_t channel = status & 0x0F;
      channel = format == MIDI_FORMAT_GENERAL ? channel : midi_map_channel(format, channel);
      if (channel != MIDI_CHANNEL_DROPPED) {
        // The whole message in one call.
        const uint8_t message[] = {static_cast<uint8_t>((status & 0xF0) | channel), data, last};
        midi_send(message, two ? 3 : 2, 1, ms);
      }
      stream->at += record.next;
      continue;
    }
    if (kind != STREAM_END && kind != STREAM_MARKER) {
      // A SysEx piece: the whole of it is read before any of it is sent.
      uint16_t length = static_cast<uint16_t>(record.next + 1);  // up to its count byte
      if (length <= record.count) {
        length = static_cast<uint16_t>(length + record.bytes[record.next]);
      }
      if (length > record.count) {
        if (!held->live && need < length) {
          need = length;
          continue;
        }
        stream->error = DETAIL_BAD_MUSIC;
        break;
      }
    }
    need = RECORD_SHORT;
    stream->ms = ms;
    if (kind == STREAM_END) {
      stream->at += record.next;
      break;
    }
    if (kind == STREAM_MARKER) {
      // Markers count 1, 2, ... in the order they are played, as an SQX file numbers them.
      if (send) {
        nimba_marker_out(++stream->markers, ms);
      }
    } else {
      uint8_t count = record_byte(&record);
      if (kind == STREAM_SYSEX && send) {
        midi_send(&kind, 1, 1, ms);
      }
      for (uint16_t i = 0; i < count; i++) {
        uint8_t byte = record_byte(&record);
        if (send) {
          midi_send(&byte, 1, kind == STREAM_ESCAPE && i == 0, ms);
        }
      }
    }
    stream->at += record.next;
  }
  // Nothing is due once the music has ended, however it was played up to here.
  stream->due_ms = 0;
  return false;
}
