// MIXCTL's fixed texts as a user sees them, shared by the unit and the process tests.
#pragma once

namespace expected {

// Holds the exact text that tests compare program output with, so a change of wording, spacing or
// line ends in the program must be matched here. The banner ends in two newlines, the second of
// which makes the empty line after it.
const char* const MIXCTL_BANNER = "Quorvan MixCtl   Version 1.02\n\n";

// Adjacent literals join into one string, so lines break only where a piece ends in \n.
const char* const MIXCTL_USAGE =
    "Usage: MIXCTL [ <command>... ]\n"
    "    where <command> is one of the following:\n"
    "       GET [ <source>... ] [ <effect>... ]\n"
    "           <source>: MASTER, MUSIC, VOICE, CD, LINE, MIC\n"
    "           <effect>: FADE, PAN, VOLUME\n"
    "       SETVOL <source> <lvol>,<rvol>\n"
    "       FADE <source> [ BEGINVOL <lvol>,<rvol> ]\n"
    "                     [ ENDVOL <lvol>,<rvol> ]\n"
    "                     [ YOYO  ON | OFF ]\n"
    "                     [ REPEAT <count> ]\n"
    "                     [ DURATION <millisecs> ]\n"
    "       PAN <source> [ BEGINPOS <posbgn> ]\n"
    "                    [ ENDPOS <posend> ]\n"
    "                    [ YOYO  ON | OFF ]\n"
    "                    [ REPEAT <count> ]\n"
    "                    [ DURATION <millisecs> ]\n"
    "       START\n"
    "       STOP [ <source> ]\n"
    "       PAUSE\n"
    "       CONTINUE\n";

}  // namespace expected
