#include "patch/end_by_signal.h"

#include <signal.h>

#include <csignal>
#include <cstdlib>

#include "conkit/cells.h"

void patch_end_by_signal(int signal_number) {
  con_leave();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  // A signal whose default action does not end the program: end it anyway
  // with the status a shell would show.
  std::_Exit(128 + signal_number);
}
