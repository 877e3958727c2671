// patchw FILE FILLER: as patchb, for text stored with the byte FILLER after
// every character: the fragment is searched for interleaved with it.
#include "patch/program.h"
#include "patchw/interleave.h"

namespace {

constexpr std::string_view usage =
    "Usage: patchw [OPTION]... FILE FILLER\n"
    "  or:  patchw --undo=LOG FILE\n"
    "Replace, in place, the byte at an offset from every occurrence of a fragment\n"
    "stored with the byte FILLER after each character but the last in FILE with a\n"
    "code; overlapping occurrences are all patched.  FILLER is a decimal number\n"
    "whose low 8 bits are taken (65 is 41h, -1 is FFh).\n"
    "With no option a full-screen form asks for the fragment, the offset and the\n"
    "code.\n";

}  // namespace

int main(int argc, char** argv) {
  const PatcherKind kind{"patchw",        2,    "We need 2 parameters.\n", interleave_pattern,
                         interleave_room, usage};
  return patch_main(argc, argv, kind);
}
