// A seam of the terminal layer for its tests only: the programs never set it.
#pragma once

// Called, when set, in every key wait after the check for a wanted redraw and
// just before the wait itself: the moment at which a window change or a
// continue must not be lost. A test driver raises such a signal there.
using TtyHook = void (*)(int keyboard);
extern TtyHook tty_testing_before_wait;
