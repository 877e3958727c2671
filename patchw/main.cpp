// patchw FILE FILLER: as patchb, for text stored with the byte FILLER after
// every character: the fragment is searched for interleaved with it.
#include "patch/program.h"
#include "patchw/interleave.h"

namespace {

// "But the last" agrees with interleave_room: a fragment of 3 characters is searched for as 5
// bytes, so the byte that follows the third character in the file is not compared.
constexpr std::string_view usage =
    "Usage: patchw [OPTION]... FILE FILLER\n"
    "  or:  patchw [OPTION]... --filler=FILLER FILE...\n"
    "  or:  patchw [OPTION]... --filler=FILLER --files0-from=F\n"
    "  or:  patchw --undo=LOG [FILE]...\n"
    "  or:  patchw --apply=PATCH FILE\n"
    "Replace, in place, the byte at an offset from every occurrence of a fragment\n"
    "stored with the byte FILLER after each character but the last in FILE with a\n"
    "code (with options: several bytes, guarded, limited, or a saved patch);\n"
    "overlapping occurrences are all patched.  FILLER is a decimal number whose\n"
    "low 8 bits are taken (65 is 41h, -1 is FFh).  The fragment, masked or not,\n"
    "gets FILLER after each character; --write, --write-text and --expect are\n"
    "the file's bytes as given.  For UTF-16 text of any alphabet, use patchb\n"
    "--encoding=UTF-16LE (or UTF-16BE) instead of a FILLER.\n"
    "With no option a full-screen form asks for the fragment, the offset and the\n"
    "code.\n";

}  // namespace

int main(int argc, char** argv) {
  // The two functions belong together: interleave_pattern fills exactly the length that
  // interleave_room gives for the same fragment, so a buffer sized by the one fits the other.
  // Changing either alone breaks that.
  const PatcherKind kind{"patchw",        2,    "We need 2 parameters.\n", interleave_pattern,
                         interleave_room, usage};
  return patch_main(argc, argv, kind);
}
