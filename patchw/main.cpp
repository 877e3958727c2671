// patchw FILE FILLER: as patchb, for text stored with the byte FILLER after
// every character: the fragment is searched for interleaved with it.
#include "patch/program.h"
#include "patchw/interleave.h"

int main(int argc, char** argv) {
  const PatcherKind kind{"patchw",        2, "We need 2 parameters.\n", interleave_pattern,
                         interleave_room, ""};
  return patch_main(argc, argv, kind);
}
