// The layout of the state file's body, HostedState as it lies in memory, summed up in one number
// by the compiler: every field of it and of each record within it, by name, offset, size and
// kind. state_file.cpp holds that number against the one recorded for STATE_VERSION, so that a
// change of the layout that forgets to raise the version does not build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "nimba.h"
#include "state_file.h"

// The fields of each record, as they are declared, outermost last. A field added to a record
// must be added here too: the record's layout below does not build until it is.
#define NIMBA_ACTION_FIELDS(F)                                                                 \
  F(phase), F(type), F(yoyo), F(duration), F(repeat), F(begin), F(end), F(from), F(runs_done), \
      F(reserved), F(run_ms)
#define NIMBA_SOURCE_FIELDS(F) F(volume), F(pan), F(action)
#define NIMBA_MUSIC_FIELDS(F)                                                                      \
  F(allocated), F(loaded), F(phase), F(marker), F(size), F(stored), F(played_ms), F(ended),        \
      F(reserved), F(divisor), F(origin_ms), F(clock_rest), F(waited), F(event_ms), F(ticks_base), \
      F(ticks), F(pass_ticks), F(event), F(events), F(base_rate), F(last_marker), F(transpose),    \
      F(repeat), F(repeats_left), F(file_format), F(tracks), F(division), F(duration_ms), F(name)
#define MIDI_STREAM_FIELDS(F) F(at), F(ms), F(running), F(error), F(markers), F(previous), F(due_ms)
#define MIDI_MERGE_FIELDS(F)                                                                   \
  F(size), F(tick), F(tick_ms), F(tick_rest), F(per_tick), F(scale), F(error_at), F(out_size), \
      F(out_ms), F(sysex_left), F(held_at), F(held), F(count), F(pattern), F(last), F(error),  \
      F(format), F(division), F(out_running), F(out_previous), F(ended), F(live), F(reserved)
#define NIMBA_REFUSAL_FIELDS(F) F(detail), F(side), F(where), F(free)
#define FM_VOICES_FIELDS(F) F(low), F(high), F(rhythm), F(reserved)
#define SYNTH_VOICE_FIELDS(F)                                                               \
  F(stamp), F(loaded), F(state), F(channel), F(note), F(velocity), F(instrument), F(layer), \
      F(block), F(reserved)
#define SYNTH_CHANNEL_FIELDS(F) \
  F(bend), F(program), F(volume), F(expression), F(pan), F(sustain), F(bend_range), F(rpn)
#define SYNTH_FIELDS(F) \
  F(clock), F(voices), F(status), F(data), F(have), F(reserved), F(channels), F(voice)
#define NIMBA_FAILURE_FIELDS(F) F(function), F(detail), F(count)
#define NIMBA_STATE_FIELDS(F)                                                                      \
  F(voices), F(loaded), F(vector), F(installed), F(buffers), F(midi_format), F(midi_device),       \
      F(opl3), F(last_ms), F(sources), F(fm), F(midi), F(stream), F(merge), F(merged), F(refusal), \
      F(synth), F(failures), F(fm_buffer), F(midi_buffer)
#define HOSTED_STATE_FIELDS(F) F(clock_offset_ms), F(midi_copy), F(fm_copy), F(nimba)

namespace state_layout {

// FNV-1a over the eight bytes of `value`.
constexpr uint64_t mix(uint64_t hash, uint64_t value) {
  for (int i = 0; i < 8; i++) {
    hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
  }
  return hash;
}

constexpr uint64_t mix_name(uint64_t hash, const char* name) {
  for (; *name != '\0'; name++) {
    hash = (hash ^ static_cast<unsigned char>(*name)) * 0x100000001B3ULL;
  }
  return mix(hash, 0);
}

const uint64_t START = 0xCBF29CE484222325ULL;

// What kind of field a type makes. Plain char counts as characters whatever its sign on the
// machine, so that the number is the same wherever the fixed-width fields lie alike.
enum Kind : uint64_t { KIND_UNSIGNED = 1, KIND_SIGNED, KIND_CHARACTER, KIND_ARRAY, KIND_RECORD };

// The layout of a record of the state: `fingerprint`, and a check that its fields are all named.
template <typename T>
struct Layout;

template <typename T>
constexpr uint64_t kind_of() {
  if constexpr (std::is_array_v<T>) {
    return mix(mix(mix(START, KIND_ARRAY), std::extent_v<T>), kind_of<std::remove_extent_t<T>>());
  } else if constexpr (std::is_same_v<T, char>) {
    return mix(START, KIND_CHARACTER);
  } else if constexpr (std::is_integral_v<T>) {
    return mix(mix(START, std::is_signed_v<T> ? KIND_SIGNED : KIND_UNSIGNED), sizeof(T));
  } else {
    return mix(mix(START, KIND_RECORD), Layout<T>::fingerprint);
  }
}

// One field: its name, where it lies, its size and its kind (a record's own layout included).
template <typename T>
constexpr uint64_t field(const char* name, size_t offset) {
  return mix(mix(mix(mix_name(START, name), offset), sizeof(T)), kind_of<T>());
}

template <size_t N>
constexpr uint64_t sum(const uint64_t (&fields)[N]) {
  uint64_t hash = mix(START, N);
  for (size_t i = 0; i < N; i++) {
    hash = mix(hash, fields[i]);
  }
  return hash;
}

#define STATE_LAYOUT_NAME(name) name
#define STATE_LAYOUT_FIELD(name) field<decltype(Record::name)>(#name, offsetof(Record, name))

// The layout of `record` from its list of fields. The structured binding names each field once:
// when the record has a field more or fewer than its list, it does not build.
#define STATE_LAYOUT(record, FIELDS)                                    \
  template <>                                                           \
  struct Layout<record> {                                               \
    using Record = record;                                              \
    static constexpr uint64_t fields[] = {FIELDS(STATE_LAYOUT_FIELD)};  \
    static constexpr uint64_t fingerprint = sum(fields);                \
    static void every_field_listed(const Record& whole) {               \
      [[maybe_unused]] const auto& [FIELDS(STATE_LAYOUT_NAME)] = whole; \
    }                                                                   \
  }

STATE_LAYOUT(NimbaAction, NIMBA_ACTION_FIELDS);
STATE_LAYOUT(NimbaSource, NIMBA_SOURCE_FIELDS);
STATE_LAYOUT(NimbaMusic, NIMBA_MUSIC_FIELDS);
STATE_LAYOUT(MidiStream, MIDI_STREAM_FIELDS);
STATE_LAYOUT(MidiMerge, MIDI_MERGE_FIELDS);
STATE_LAYOUT(NimbaRefusal, NIMBA_REFUSAL_FIELDS);
STATE_LAYOUT(FmVoices, FM_VOICES_FIELDS);
STATE_LAYOUT(SynthVoice, SYNTH_VOICE_FIELDS);
STATE_LAYOUT(SynthChannel, SYNTH_CHANNEL_FIELDS);
STATE_LAYOUT(Synth, SYNTH_FIELDS);
STATE_LAYOUT(NimbaFailure, NIMBA_FAILURE_FIELDS);
STATE_LAYOUT(NimbaState, NIMBA_STATE_FIELDS);
STATE_LAYOUT(HostedState, HOSTED_STATE_FIELDS);

#undef STATE_LAYOUT
#undef STATE_LAYOUT_FIELD
#undef STATE_LAYOUT_NAME

// Fails to build when the layout computed differs from the one recorded; the compiler shows
// both numbers as the arguments of this template.
template <uint64_t computed, uint64_t recorded>
struct Check {
  static_assert(computed == recorded,
                "The state file's body changed its layout (a field of HostedState, NimbaState or "
                "a record within them was added, removed, moved, resized or renamed). Add a row "
                "to STATE_LAYOUTS in standin/state_file.h with the next version and the "
                "fingerprint computed here (the first argument of state_layout::Check).");
  static const bool holds = true;
};

}  // namespace state_layout
