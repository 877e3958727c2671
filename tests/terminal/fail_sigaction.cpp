// A test-only library loaded with LD_PRELOAD: sigaction fails with EINVAL
// when it would install a handler for the signal number in FAIL_SIGACTION,
// so that the terminal tests can watch a program meet a failed sigaction.
#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);

Sigaction real_sigaction() {
  void* const symbol = dlsym(RTLD_NEXT, "sigaction");
  Sigaction real = nullptr;
  std::memcpy(&real, &symbol, sizeof real);
  return real;
}

}  // namespace

extern "C" int sigaction(int number, const struct sigaction* action, struct sigaction* previous) {
  static const Sigaction real = real_sigaction();
  const char* const failing = std::getenv("FAIL_SIGACTION");
  if (action != nullptr && failing != nullptr && std::atoi(failing) == number) {
    errno = EINVAL;
    return -1;
  }
  return real(number, action, previous);
}
