// The report of a finished scan in the form's mode.
#pragma once

#include "scan/scan.h"

// Prints the outcome from the message cell below the form (column 10, row 17)
// and returns the exit status: 0 at the end of the file (the stars line and
// the count line), 128 + the signal when stopped (the same two lines and
// "Interrupted.\n"), 1 on a fault ("File error.\n").
int patch_report(const ScanOutcome& outcome);
