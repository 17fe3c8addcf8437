// The signals that end a program, for the pieces of the runtime that put something right first
// (the console writes out what it holds, the keyboard gives the terminal its mode back).
#include <signal.h>

#include "hosted.h"

// The catchable signals whose default action ends the program, faults aside.
static const int ENDING_SIGNALS[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2,
                                     SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                     SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

bool hosted_take_over(int signal_number, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_handler = handler;
  // Nothing else comes while a handler puts things right.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // One call takes it over and says what was there; a signal that was ignored is given back at
  // once (and one that comes in between reaches the handler, which ends the run as it was:
  // ignored).
  if (sigaction(signal_number, &action, previous) != 0) {
    return false;
  }
  if (previous->sa_handler == SIG_IGN) {
    sigaction(signal_number, previous, nullptr);
    return false;
  }
  return true;
}

void hosted_take_over_ending(void (*handler)(int), struct sigaction previous[NSIG]) {
  for (int signal_number : ENDING_SIGNALS) {
    hosted_take_over(signal_number, handler, &previous[signal_number]);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) {
    hosted_take_over(signal_number, handler, &previous[signal_number]);
  }
}

void hosted_end_as_before(int signal_number, const struct sigaction previous[NSIG]) {
  sigaction(signal_number, &previous[signal_number], nullptr);
  raise(signal_number);
}
