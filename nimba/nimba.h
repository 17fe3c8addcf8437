// NIMBA, the resident sound driver as a freestanding model: its state, its entry points and the
// two things it asks of its host (a clock and far addresses of its own memory).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "driver.h"
#include "platform.h"
#include "registers.h"
#include "synth.h"

// Sizes of the model's fixed tables and buffers.
const uint16_t NIMBA_SOURCES = SOURCE_COUNT;  // 0 Master, 1 Voice, 2 Music, 3 CD, 4 Line, 5 Mic
const uint16_t FM_BUFFER_SIZE = 4096;
const uint16_t MIDI_BUFFER_SIZE = 4096;
const uint16_t NIMBA_NAME_MAX = 128;  // characters of a music file name, without its zero byte
const uint16_t FAILURE_SLOTS = 8;

// Defaults of a fresh load.
const uint16_t DEFAULT_VECTOR = 0x9A;
const uint16_t DEFAULT_LEVEL = 192;
const int16_t DEFAULT_PAN = 128;

// Detail codes in AX when NIMBA answers with the carry flag set.
const uint16_t DETAIL_BUSY = 1;              // an action runs on that source already
const uint16_t DETAIL_UNKNOWN_FUNCTION = 2;  // BX names no function
const uint16_t DETAIL_BAD_SOURCE = 3;        // AX is no source number of the function
const uint16_t DETAIL_BAD_TYPE = 4;          // block type is neither fade nor pan
const uint16_t DETAIL_BAD_BLOCK_SOURCE = 5;  // block source is not 0..4
const uint16_t DETAIL_BAD_YOYO = 6;          // block yoyo is neither 0 nor 1
const uint16_t DETAIL_NO_PAN = 7;            // pan position asked of Mic
const uint16_t DETAIL_BAD_SIDE = 8;          // AX is no side selector
const uint16_t DETAIL_NOT_INSTALLED = 9;     // that sub-driver is not installed
const uint16_t DETAIL_FILE_NOT_FOUND = 10;   // the music file cannot be opened
const uint16_t DETAIL_READ_ERROR = 11;       // reading the music file failed
const uint16_t DETAIL_WRONG_KIND = 12;       // the file does not begin with the side's magic
const uint16_t DETAIL_TOO_LARGE = 13;        // no longer answered: an SQX file of any size loads
const uint16_t DETAIL_NO_BUFFER = 14;        // that side's music buffer is not allocated
const uint16_t DETAIL_BAD_MUSIC = 15;        // the file's contents cannot be played
const uint16_t DETAIL_NAME_TOO_LONG = 16;    // no zero byte within NIMBA_NAME_MAX characters
const uint16_t DETAIL_BAD_FORMAT = 17;       // MIDI format number above 2
const uint16_t DETAIL_NOTHING_LOADED = 18;   // PLAY on a side that holds no music
const uint16_t DETAIL_VOLUME_LOCKED = 19;    // volume set on a fading or panning source
const uint16_t DETAIL_NOTHING_TO_START = 20;
const uint16_t DETAIL_NOTHING_RUNNING = 22;
const uint16_t DETAIL_NOTHING_PAUSED = 25;
const uint16_t DETAIL_ALREADY_ACTIVE = LOAD_ALREADY_ACTIVE;  // a load while that side's music
                                                             // plays or is paused
const uint16_t DETAIL_NO_MEMORY = 28;                        // no room to keep the music
const uint16_t DETAIL_TOO_MANY_TRACKS = 29;  // a MIDI file with more tracks than MIDI_TRACKS_MAX

// Where MIDI music plays: on the MIDI device (nimba_midi_out), or through the FM synthesizer on
// the OPL (nimba_opl_out), where it shares the chip with the FM music.
const uint16_t MIDI_DEVICE_MPU = 0;
const uint16_t MIDI_DEVICE_FM = 1;

// Where an action or a piece of music stands.
const uint16_t PHASE_NONE = 0;     // no action defined / no music playing
const uint16_t PHASE_DEFINED = 1;  // action defined and idle (START runs it)
const uint16_t PHASE_RUNNING = 2;  // running / playing
const uint16_t PHASE_PAUSED = 3;

// The registers of one call: what the caller handed in, and on return what NIMBA answers.
struct NimbaRegs {
  uint16_t ax;
  uint16_t bx;
  uint16_t cx;
  uint16_t dx;
  uint16_t si;
  uint16_t di;
  uint16_t ds;     // the caller's data segment, for names handed as an offset in AX
  uint16_t carry;  // output: 1 refused (detail in AX), 0 done
};

// One mixer action as AUX_DEFINE_ACTION handed it, with its progress.
struct NimbaAction {
  uint16_t phase;     // PHASE_NONE, PHASE_DEFINED, PHASE_RUNNING or PHASE_PAUSED
  uint16_t type;      // ACTION_FADE or ACTION_PAN
  uint16_t yoyo;      // 0 or 1
  uint16_t duration;  // milliseconds of one leg
  uint16_t repeat;    // runs; 0 runs until stopped
  uint16_t begin;     // pan: begin position
  uint16_t end;       // pan: end position; fade: target, left high byte, right low
  uint16_t from;      // fade: the volume at START; pan: the begin position
  uint16_t runs_done;
  uint16_t reserved;
  uint32_t run_ms;  // time into the current run
};

struct NimbaSource {
  uint16_t volume;  // left high byte, right low; Mic: the level
  int16_t pan;      // pan position
  NimbaAction action;
};

// One music side (FM or MIDI): what is loaded and how far it has played.
struct NimbaMusic {
  uint16_t allocated;  // 1 when the side's buffer exists
  uint16_t loaded;     // 1 when the buffer holds a music file
  uint16_t phase;      // PHASE_NONE (stopped), PHASE_RUNNING (playing) or PHASE_PAUSED
  uint16_t marker;     // FM: the last marker passed in this play, 0 before the first
  uint32_t size;       // bytes of the loaded file
  uint32_t stored;     // bytes of it kept in the buffer
  uint32_t played_ms;  // time played since PLAY, pauses left out; stops at the music's end
  uint16_t ended;      // 1 when the music last played to its end by itself, 0 when it was stopped
  uint16_t reserved;
  // FM only. The timer ticks from the last event passed (the origin) to the time `ms` are
  // floor(((ms - origin_ms) * TIMER_CLOCK + clock_rest) / (divisor * 1000)).
  uint32_t divisor;     // timer divisor now in force
  uint32_t origin_ms;   // when the last event passed (or the divisor last changed)
  uint32_t clock_rest;  // the part of a tick that had passed by then, below TIMER_CLOCK
  uint32_t waited;      // ticks of the next event's delay waited before the divisor changed
  uint32_t event_ms;    // time of the last event passed
  uint32_t ticks_base;  // ticks played up to the origin (saturating)
  uint32_t ticks;       // ticks played since PLAY (saturating)
  uint32_t pass_ticks;  // ticks of one pass through the music (saturating)
  uint32_t event;       // index of the next event
  uint32_t events;      // number of events in the file
  uint16_t base_rate;
  uint16_t last_marker;   // last marker of one pass, 0 when it has none
  int16_t transpose;      // semitones, as ENTRY_TRANSPOSE set them
  uint16_t repeat;        // as ENTRY_SET_REPEAT set it
  uint16_t repeats_left;  // further passes of the music now playing
  // MIDI only.
  uint16_t file_format;  // the MThd format word
  uint16_t tracks;       // MTrk chunks read
  uint16_t division;     // the MThd division word
  uint32_t duration_ms;  // playing time of the whole file
  // Last, so that the fields the players use most lie near the start of the record.
  char name[NIMBA_NAME_MAX + 2];
};

const uint16_t MIDI_CHANNELS = 16;

// The MIDI formats (MIDI_SET_FORMAT): which channels of the music reach the device, and on
// which channel each one does. GENERAL passes all 16 as the file has them; EXTENDED channels 1
// to 10 (percussion on 10); BASIC channels 13 to 16, 16 (its percussion) sent as 10. NONE, no
// format a caller can choose, passes nothing.
const uint16_t MIDI_FORMAT_GENERAL = 0;
const uint16_t MIDI_FORMAT_BASIC = 1;
const uint16_t MIDI_FORMAT_EXTENDED = 2;
const uint16_t MIDI_FORMAT_NONE = 0xFFFF;
// What midi_map_channel gives for a channel that the format drops.
const uint8_t MIDI_CHANNEL_DROPPED = 0xFF;

// Where one track of a MIDI file stands while a load merges the tracks: its next event is at
// `at` in the file and comes at tick `tick`; once `at` has reached `end` the track has ended.
struct MidiTrack {
  uint32_t at;
  uint32_t end;
  uint32_t tick;
  uint16_t running;  // running status, 0 when there is none
  uint16_t ahead;    // where the merge reads the file through the host: the track's bytes from
                     // `at` on held in its stretch of the cursors' buffer (see sequencer.cpp)
};

// The tracks a MIDI file may have; format 2 plays them one after another, 0 and 1 at once. The
// load keeps their cursors in the MIDI buffer while it merges them, so they fill it.
const uint16_t MIDI_TRACKS_MAX = MIDI_BUFFER_SIZE / sizeof(MidiTrack);
static_assert(MIDI_TRACKS_MAX == 256, "the MIDI buffer holds 256 track cursors");

// The MIDI file as the load turns it into one stream in time order, which the host keeps
// (KEEP_MIDI) and the player reads from its start to its end. A record: the milliseconds since
// the record before (a variable-length quantity as in a MIDI file, at most 5 bytes), then
//   a channel message: its status byte, then its data. The stream keeps the status bytes of the
//     last two channel messages that differ, and leaves the status byte out when it repeats
//     the last one's; when it repeats the one's before, it is left out too where both carry
//     two data bytes, and the top bit of the last data byte says so. So the tracks of a file,
//     merged, seldom need a status byte that their own running status left out;
//   STREAM_SYSEX (F0) or STREAM_ESCAPE (F7), a count, that many bytes: the start of a SysEx
//     message (sent as F0 and the bytes) or of an escape (the bytes as they are);
//   STREAM_MORE, a count, that many bytes: more of the message before, at the same time;
//   STREAM_MARKER: a marker meta event of the file;
//   STREAM_END: the music ends here.
// A count is at most STREAM_CHUNK, so that no record is longer than STREAM_RECORD_MAX.
const uint8_t STREAM_SYSEX = 0xF0;
const uint8_t STREAM_ESCAPE = 0xF7;
const uint8_t STREAM_MORE = 0xF8;
const uint8_t STREAM_END = 0xF9;
const uint8_t STREAM_MARKER = 0xFA;
const uint16_t STREAM_CHUNK = 127;
const uint16_t STREAM_RECORD_MAX = 5 + 2 + STREAM_CHUNK;

// Where the MIDI player stands in the stream.
struct MidiStream {
  uint32_t at;        // the next record
  uint32_t ms;        // the time of the record before
  uint16_t running;   // the status byte of the last channel message
  uint16_t error;     // DETAIL_BAD_MUSIC once the stream could not be read
  uint16_t markers;   // marker records passed while sending
  uint16_t previous;  // the status byte the stream kept before `running`
  uint32_t due_ms;    // when stream_run last stopped before a record: that record's time; 0 when
                      // the host could not hand it over yet (the next sync tries again)
};

// The stream's bytes held ahead of the player: merged where it plays the file itself, else
// copied from the host.
const uint16_t MERGED_BYTES = 4 * STREAM_RECORD_MAX;

// Where the merge of a MIDI file's tracks stands (see sequencer_merge). A load merges the whole
// file once to check it and measure its stream; where the host keeps the file itself for the
// player instead of the stream (`live`, see nimba_keep_file_on), the player merges it again from
// its start as it plays, a record at a time into the state's `merged`, and reads the stream
// from there.
// The time of tick t after `tick` is tick_ms + ((t - tick) * per_tick + tick_rest) / scale:
// per_tick is the tempo in microseconds per quarter note and scale the division times 1000, or
// for SMPTE 1000 and the ticks of a second (100000 and the ticks of 100 seconds at 29.97
// frames).
struct MidiMerge {
  uint32_t size;  // bytes of the file
  uint32_t tick;
  uint32_t tick_ms;
  uint32_t tick_rest;
  uint32_t per_tick;
  uint32_t scale;
  uint32_t error_at;    // damaged: the byte of the file where it showed
  uint32_t out_size;    // bytes of the stream merged so far
  uint32_t out_ms;      // the time of its last record
  uint32_t sysex_left;  // bytes of the last track's SysEx message still to merge, in pieces
  uint32_t held_at;     // the stream's byte that the state's merged[0] holds (merged or copied)
  uint16_t held;        // the stream's bytes in the state's `merged`, from held_at on
  uint16_t count;       // tracks of the file
  uint16_t pattern;     // format 2: the track that plays now
  uint16_t last;        // the track merged last
  uint16_t error;       // DETAIL_BAD_MUSIC once the file turned out damaged
  uint16_t format;
  uint16_t division;
  uint16_t out_running;   // the status byte of the stream's last channel message
  uint16_t out_previous;  // the one the stream kept before it
  uint16_t ended;         // 1 once the stream's end is merged
  uint16_t live;          // 1 while the player merges the file as it plays
  uint16_t reserved;
};

// Why the last load was refused, for the status report.
struct NimbaRefusal {
  uint16_t detail;  // 0: no load was refused since the driver was loaded
  uint16_t side;    // MASK_FM or MASK_MIDI
  uint32_t where;   // damaged: the file's byte where it showed; too many tracks: the tracks the
                    // header declares; no memory: the bytes needed
  uint32_t free;    // no memory: the most the host had room for
};

// What the FM music last wrote to each of the 18 voices' frequency registers (A0..A8, B0..B8
// and their twins from 0x1A0 and 0x1B0), as the file has them, and to the rhythm register BD.
const uint16_t FM_VOICES = 18;
struct FmVoices {
  uint8_t low[FM_VOICES];   // A0: frequency number, low 8 bits
  uint8_t high[FM_VOICES];  // B0: key-on bit 5, block bits 4-2, frequency number bits 9-8
  uint8_t rhythm;
  uint8_t reserved;
};

// A failure that `nimba fail` scheduled: the next `count` calls of `function` answer `detail`.
struct NimbaFailure {
  uint16_t function;
  uint16_t detail;
  uint16_t count;
};

// The whole driver. It is copied to and from the Linux state file byte for byte and kept
// resident as it is on DOS, so it holds plain values only: no pointers, no host handles. Its
// fields and those of the records in it are listed in standin/state_layout.h: a change of the
// layout does not build until it is listed there and the state file's version raised.
struct NimbaState {
  // First, where the FM player reaches it with the shortest addresses.
  FmVoices voices;
  uint16_t loaded;     // 1 when the driver is in memory (hooks its vector, shows its signature)
  uint16_t vector;     // the interrupt it hooks
  uint16_t installed;  // MASK_FM, MASK_AUX, MASK_MIDI of the sub-drivers present
  uint16_t buffers;    // MASK_FM, MASK_MIDI of the music buffers to allocate on a load
  uint16_t midi_format;
  uint16_t midi_device;  // MIDI_DEVICE_MPU or MIDI_DEVICE_FM
  uint16_t opl3;         // 1 when the synthesizer plays on an OPL3 (18 voices), 0 an OPL2 (9)
  uint32_t last_ms;      // the clock when the state was last brought up to date
  NimbaSource sources[NIMBA_SOURCES];
  NimbaMusic fm;
  NimbaMusic midi;
  MidiStream stream;
  MidiMerge merge;
  uint8_t merged[MERGED_BYTES];  // the stream's bytes ahead of the player: merged, where it
                                 // merges the file as it plays, else copied from the host
  NimbaRefusal refusal;
  Synth synth;  // the FM synthesizer, while MIDI music plays on the OPL
  NimbaFailure failures[FAILURE_SLOTS];
  uint8_t fm_buffer[FM_BUFFER_SIZE];
  // Aligned for the track cursors that a MIDI load keeps in it.
  alignas(4) uint8_t midi_buffer[MIDI_BUFFER_SIZE];
};

// What a load sets up.
struct NimbaOptions {
  uint16_t vector;
  uint16_t installed;    // sub-drivers present
  uint16_t buffers;      // music buffers allocated
  uint16_t midi_device;  // MIDI_DEVICE_MPU or MIDI_DEVICE_FM
  uint16_t opl3;         // the OPL the synthesizer plays on: 1 an OPL3, 0 an OPL2
};

// Host hooks. The clock in milliseconds; it wraps, only differences of readings are used.
uint32_t nimba_now_ms(void);
// The far address at which the caller sees `object`, a buffer inside the state.
FarAddress nimba_far_address(const void* object);
// The far address of the FM music driver's entry point.
FarAddress nimba_entry_address(void);

// Output hooks: what the music players send, in time order. They are called only from inside
// the model's calls (nimba_sync, and through it every driver call, every entry call and any
// host that brings the state up to the clock, such as a timer interrupt; and the music calls
// PLAY, STOP and PAUSE), never re-entered, so a host keeps them short and calls no DOS from them.
// `ms` is the item's time in the music: milliseconds played since PLAY, pauses left out.
//
// `count` bytes of a MIDI message in order, status byte included (running status is expanded):
// a channel message comes whole in one call; `first` is 1 when bytes[0] is the first byte of a
// message (its status byte, or F0 for a SysEx message), 0 when the bytes go on the one before.
void nimba_midi_out(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t ms);
// One OPL2/OPL3 register write: register 0x000 to 0x1FF (0x100 and up: the second register set).
void nimba_opl_out(uint16_t reg, uint8_t value, uint32_t ms);
// The music passed marker `marker`: an SQX marker (FM_STATUS reports it from now on), or a MIDI
// file's marker meta event, numbered 1, 2, ... in the order they are played.
void nimba_marker_out(uint16_t marker, uint32_t ms);

// The bank the host keeps for the FM synthesizer (`nimba load --bank`, `NIMBA --bank`), where no
// pointer of the model reaches it: instrument `index` (0..174) copied into *instrument; false
// when the host keeps none, and the built-in bank plays. Called from inside the model's calls,
// like the output hooks.
bool nimba_bank_get(uint16_t index, BankInstrument* instrument);

// The music data that the host keeps for the model, each kind one run of bytes from offset 0:
// the SQX file of the FM side (from its load until the next FM load, a fresh load or an
// unload), the MIDI side's stream (as long), and the MIDI file itself while a load reads it.
const uint16_t KEEP_FM = 0;
const uint16_t KEEP_MIDI = 1;
const uint16_t KEEP_FILE = 2;
const uint16_t KEEP_KINDS = 3;
// What nimba_keep_ready answers.
const uint16_t KEEP_READY = 0;  // the bytes asked for can be read now
const uint16_t KEEP_LATER = 1;  // not now: the host cannot reach them safely at this moment
const uint16_t KEEP_GONE = 2;   // the host holds no such bytes
// A load asks for room for `size` bytes of a kind (what the host kept of that kind before is
// let go): 0, or DETAIL_NO_MEMORY with *free the most bytes it could have held. It hands them
// over in pieces (put) and says when they are complete (finish: 0, or DETAIL_NO_MEMORY), or
// releases them when it fails. nimba_keep_get reads at any time inside a driver call (a load
// reads its file out of order); the players, which read from inside nimba_sync (a timer
// interrupt too), first ask nimba_keep_ready whether `count` bytes from `offset` on (up to the
// end of what is kept) can be read now, and a read inside that range then answers true. A
// player that hears KEEP_LATER waits where it stands and tries again at the next sync.
uint16_t nimba_keep_begin(uint16_t kind, uint32_t size, uint32_t* free);
void nimba_keep_put(uint16_t kind, uint32_t offset, const uint8_t* bytes, uint16_t count);
uint16_t nimba_keep_finish(uint16_t kind);
uint16_t nimba_keep_ready(uint16_t kind, uint32_t offset, uint16_t count);
bool nimba_keep_get(uint16_t kind, uint32_t offset, uint8_t* bytes, uint16_t count);
void nimba_keep_release(uint16_t kind);
// Whether the host's keeping grows with what is put: nimba_keep_begin's size is then a first
// guess that nimba_keep_put may go past, and what is kept is what was put. A MIDI load then
// merges its file once, writing as it checks, instead of measuring the stream first.
bool nimba_keep_grows(void);
// A MIDI load whose stream would be larger than its file asks the host to keep the file itself
// (KEEP_FILE) for the player instead, as long as it would have kept the stream: true where it
// does so, where nimba_keep_ready then answers KEEP_READY for any of its bytes at any time (the
// timer's too), and the player merges the file as it plays; false where the host keeps the
// stream (it reads its music through windows, or has no room where music lives).
bool nimba_keep_file_on(void);
// The first `size` bytes the host keeps of `kind`, where they lie in the model's own memory as
// they are; nullptr where they do not, and then the model reads them with nimba_keep_get. A MIDI
// load's merge reads its file so, byte by byte from the tracks' places, and takes its channel
// messages in one step each. A host whose answer is always nullptr builds the model with
// NIMBA_HOST_NO_VIEW defined, which leaves that step out.
const uint8_t* nimba_keep_view(uint16_t kind, uint32_t size);

// The options of a plain load: default vector, everything installed and allocated.
NimbaOptions nimba_default_options(void);
// A fresh driver in memory with these options; everything else back to its start.
void nimba_load(NimbaState* state, const NimbaOptions* options);
// A fresh driver with the options it has now.
void nimba_reset(NimbaState* state);
// Brings actions and music up to the clock's present reading.
void nimba_sync(NimbaState* state);

// The driver interrupt: BX the function, the other registers as the function says.
void nimba_interrupt(NimbaState* state, NimbaRegs* regs);
// The FM music driver's entry point: BX the function, AX its value; no result.
void nimba_fm_entry(NimbaState* state, NimbaRegs* regs);

// Mixer and music operations behind the interrupt, each answering 0 or a detail code.
uint16_t mixer_set_volume(NimbaState* state, uint16_t source, uint16_t volume);
uint16_t mixer_define(NimbaState* state, const ActionBlock* block);
uint16_t mixer_start(NimbaState* state);
uint16_t mixer_stop(NimbaState* state, uint16_t source);
uint16_t mixer_pause(NimbaState* state);
uint16_t mixer_continue(NimbaState* state);
// The action state a source reports: ACTION_IDLE, ACTION_FADE or ACTION_PAN.
uint16_t mixer_action_state(const NimbaState* state, uint16_t source);
// Moves every running action on by `delta_ms`.
void mixer_advance(NimbaState* state, uint32_t delta_ms);
// What a card's mixer plays for `source`: its volume with its pan position applied, left in
// the high byte, right in the low (Mic: its level in both). Position 128 leaves both levels;
// towards 0 the right level falls in proportion and reaches 0 at position 0, towards 255 the
// left one does, reaching 0 at 255. Positions outside 0..255 count as the nearer end.
uint16_t mixer_output(const NimbaState* state, uint16_t source);

// FM_LOAD and MIDI_LOAD into `music`: the zero-terminated name at `name_at`, at most
// NIMBA_NAME_MAX characters.
uint16_t music_load(NimbaState* state, NimbaMusic* music, FarAddress name_at);
uint16_t music_play(NimbaState* state, NimbaMusic* music);
// STOP and PAUSE silence what sounds: "all notes off" on every MIDI channel that the MIDI
// format passes (as it reaches the device), key-off of every FM voice.
void music_stop(NimbaState* state, NimbaMusic* music);
uint16_t music_pause(NimbaState* state, NimbaMusic* music);
uint16_t music_continue(NimbaMusic* music);
// FM_STATUS's answer.
uint16_t music_fm_status(const NimbaState* state);
// MASK_FM and MASK_MIDI of the music playing or paused.
uint16_t music_active_mask(const NimbaState* state);
// Moves playing music on by `delta_ms`.
void music_advance(NimbaState* state, uint32_t delta_ms);
// What NIMBA_NEVER stands for below: nothing is due.
const uint32_t NIMBA_NEVER = 0xFFFFFFFFUL;
// How many milliseconds of the clock may pass before the FM music, or the MIDI music, has its
// next event (0: at once), NIMBA_NEVER when that side does not play. Until then that side sends
// nothing and FM_STATUS stays as it is, unless a call changes the music.
uint32_t music_fm_due_ms(const NimbaState* state);
uint32_t music_midi_due_ms(const NimbaState* state);
// ENTRY_SET_DIVISOR: the divisor from now on (0 stands for 65536).
void music_set_divisor(NimbaState* state, uint16_t divisor);
// The divisor a base rate gives.
uint32_t music_divisor_for(uint16_t base_rate);

// What a MIDI load learns of the file as it merges its tracks.
struct MidiFacts {
  uint16_t format;  // the header's format, tracks and division
  uint16_t tracks;
  uint16_t division;
  uint16_t reserved;
  uint32_t duration_ms;  // playing time of the whole file
  uint32_t stream_size;  // bytes of its stream
  uint32_t error_at;     // damaged: the byte of the file where it showed
};

// The MIDI sequencer. sequencer_merge reads the file the host keeps (KEEP_FILE, `size` bytes)
// into `merge`, with its track cursors in `tracks` (room for MIDI_TRACKS_MAX), checks every
// event and, with `write`, hands the stream to the host (KEEP_MIDI): 0, or the detail of a file
// that cannot be played. stream_start sets the player at the stream's start (false when the
// host holds neither the stream nor, where the state's merge is live, the file; the track
// cursors then lie in the MIDI buffer); stream_run plays on to `until_ms`, handing each message
// to midi_send as MIDI format `format` maps it (MIDI_FORMAT_NONE: nothing is sent) and each
// marker to nimba_marker_out: true while the music goes on, false once it has ended (or could
// not be read: the stream's `error` says so).
uint16_t sequencer_merge(MidiMerge* merge, MidiTrack* tracks, uint32_t size, bool write,
                         MidiFacts* facts);
bool stream_start(NimbaState* state);
bool stream_run(NimbaState* state, uint32_t until_ms, uint16_t format);

// The channel (0..15) on which a message of `channel` (0..15) reaches the device under MIDI
// format `format`, or MIDI_CHANNEL_DROPPED when the format does not pass it.
uint8_t midi_map_channel(uint16_t format, uint8_t channel);
// "All notes off" at `ms` on each device channel that MIDI format `from` feeds and format `to`
// feeds from another channel of the music or not at all: with MIDI_FORMAT_NONE for `to`, every
// channel that `from` passes (STOP and PAUSE); between two formats, the channels whose notes
// the new one would no longer end.
void midi_silence(uint16_t from, uint16_t to, uint32_t ms);
// Where the MIDI music's bytes go while the model serves `state`: set before the sequencer runs
// or the music is silenced. midi_send then hands the bytes to nimba_midi_out (as that takes
// them), or, while MIDI plays on the OPL, to the FM synthesizer, whose register writes go to
// nimba_opl_out at `ms`.
void midi_route(NimbaState* state);
void midi_send(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t ms);
// The start of a MIDI play: on the OPL the synthesizer starts afresh and writes the chip's start.
void midi_begin(NimbaState* state);
// Whether `music` cannot sound now because the other side's music holds the OPL: MIDI plays on
// the OPL and the other side's music is active (playing or paused).
bool music_opl_taken(const NimbaState* state, const NimbaMusic* music);
// MIDI_SET_FORMAT: the format (0..2) from the next message on; music that plays has the notes
// that the change would leave hanging ended.
void midi_set_format(NimbaState* state, uint16_t format);

// floor((a * b + add) / divisor), the product taken in 64 bits; saturates at 0xFFFFFFFF. The
// remainder goes to *rest when rest is not null. divisor must not be 0.
uint32_t mul_div(uint32_t a, uint32_t b, uint32_t add, uint32_t divisor, uint32_t* rest);

// Function names for the control program: a name table ending with an empty entry beside the
// function numbers, in the same order.
extern const char* const nimba_function_names[];
extern const uint16_t nimba_function_numbers[];
// The name of function `number`, or null.
const char* nimba_function_name(uint16_t number);
