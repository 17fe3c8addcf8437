#!/usr/bin/python3
"""The independent reader of the MIDI comparison tests: reads a standard MIDI file with mido and
prints every message the file plays, one line each, as "MS midi XX XX ...", then "MS end", MS
being the exact time in milliseconds (three decimals) from the start.

Formats 0 and 1 with ticks per quarter note are timed by mido itself (its merged playback).
mido times neither SMPTE divisions nor format 2, so for those the times are worked out here
from the ticks mido reads: SMPTE ticks last 1 / (frames per second * ticks per frame) s (29
frames meaning 29.97), and the patterns of format 2 play one after another, each from the
tempo of 500000 microseconds per quarter note."""

import sys

import mido


def line(seconds, message):
    return "%.3f midi %s" % (seconds * 1000.0, message.hex().lower())


def smpte_rate(division):
    raw = division & 0xFFFF
    frames = 256 - (raw >> 8)
    return (29.97 if frames == 29 else float(frames)) * (raw & 0xFF)


def merged(tracks):
    """The messages of all tracks with their absolute ticks, ordered by tick, ties in track order."""
    events = []
    for number, track in enumerate(tracks):
        tick = 0
        for message in track:
            tick += message.time
            events.append((tick, number, len(events), message))
    events.sort(key=lambda event: (event[0], event[1], event[2]))
    return events


def main(path):
    midi = mido.MidiFile(path)
    out = []
    if midi.ticks_per_beat < 0:
        rate = smpte_rate(midi.ticks_per_beat)
        end = 0.0
        offset = 0.0
        groups = [midi.tracks] if midi.type != 2 else [[track] for track in midi.tracks]
        for group in groups:
            last = 0
            for tick, _, _, message in merged(group):
                last = tick
                if not message.is_meta:
                    out.append(line(offset + tick / rate, message))
            offset += last / rate
            end = max(end, offset)
        out.append("%.3f end" % (end * 1000.0))
    elif midi.type == 2:
        offset = 0.0
        for track in midi.tracks:
            tempo = 500000
            seconds = 0.0
            for message in track:
                seconds += mido.tick2second(message.time, midi.ticks_per_beat, tempo)
                if message.type == "set_tempo":
                    tempo = message.tempo
                elif not message.is_meta:
                    out.append(line(offset + seconds, message))
            offset += seconds
        out.append("%.3f end" % (offset * 1000.0))
    else:
        seconds = 0.0
        for message in midi:
            seconds += message.time
            if not message.is_meta:
                out.append(line(seconds, message))
        out.append("%.3f end" % (seconds * 1000.0))
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
