// How both modes of the patchers end when a stop signal ended their scan.
#pragma once

// Leaves the terminal as it was found and ends the program by
// `signal_number` with its default action (SIGINT, SIGTERM: the calling
// shell sees 128 + the signal and stops its loop too).
[[noreturn]] void patch_end_by_signal(int signal_number);
