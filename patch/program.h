// The skeleton both patchers run: the command line, then the form's mode or
// the option mode. Each program's main passes what differs between them.
#pragma once

#include "patch/kind.h"

// Runs one patcher for the command line and returns its exit status.
int patch_main(int argc, char** argv, const PatcherKind& kind);
