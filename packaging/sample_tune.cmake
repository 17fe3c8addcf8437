# The words of `nimba make-sqx` for the DOS package's sample tune: 40 seconds at 96 ticks a
# second, an arpeggio of one note a second on the OPL's first channel, and markers 1, 2 and 3
# after 10, 20 and 30 seconds. Sets SAMPLE_TUNE_WORDS.

# The first channel's two operators: frequency multiple 1, the modulator a little softer, fast
# attack, some decay and release; FM connection, both stereo outputs.
set(words 0:opl:0x20:0x01 0:opl:0x23:0x01 0:opl:0x40:0x18 0:opl:0x43:0x00 0:opl:0x60:0xF4
          0:opl:0x63:0xF4 0:opl:0x80:0x55 0:opl:0x83:0x55 0:opl:0xC0:0x30)
# C, E and G of octave 4 and C of octave 5: frequency number low byte, then the key-on byte
# (key on, octave, frequency number high bits).
set(notes 0x6B:0x31 0x98:0x31 0x02:0x32 0x6B:0x35 0x02:0x32 0x98:0x31)
list(LENGTH notes note_count)
set(ticks_per_second 96)
set(held 77)  # ticks a note sounds, of the 96 of its second
math(EXPR rest "${ticks_per_second} - ${held}")
foreach(second RANGE 0 39)
  math(EXPR index "${second} % ${note_count}")
  list(GET notes ${index} note)
  string(REPLACE ":" ";" note ${note})
  list(GET note 0 low)
  list(GET note 1 key_on)
  math(EXPR key_off "${key_on} & 0x1F" OUTPUT_FORMAT HEXADECIMAL)
  set(delay ${rest})
  if(second EQUAL 0)
    set(delay 0)
  endif()
  # A marker at the start of seconds 10, 20 and 30, before their note.
  if(second EQUAL 10 OR second EQUAL 20 OR second EQUAL 30)
    math(EXPR marker "${second} / 10")
    list(APPEND words ${delay}:${marker})
    set(delay 0)
  endif()
  list(APPEND words ${delay}:opl:0xA0:${low} 0:opl:0xB0:${key_on} ${held}:opl:0xB0:${key_off})
endforeach()
list(APPEND words ${rest}:end)
set(SAMPLE_TUNE_WORDS ${words})
