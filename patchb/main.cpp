// patchb FILE: patches, in place, the byte at a typed offset of every
// occurrence of a typed fragment in FILE with a typed code.
#include <algorithm>

#include "patch/program.h"

namespace {

// The fragment is the pattern itself.
size_t copy_fragment(std::span<const uint8_t> fragment, uint8_t, std::span<uint8_t> out) {
  std::copy(fragment.begin(), fragment.end(), out.begin());
  return fragment.size();
}

size_t fragment_room(size_t length) {
  return length;
}

constexpr std::string_view usage =
    "Usage: patchb [OPTION]... FILE...\n"
    "  or:  patchb [OPTION]... --files0-from=F\n"
    "  or:  patchb --undo=LOG [FILE]...\n"
    "  or:  patchb --apply=PATCH FILE...\n"
    "Replace, in place, the byte at an offset from every occurrence of a fragment\n"
    "in FILE with a code (with options: several bytes, guarded, limited, many\n"
    "rules, many files, or a saved patch); overlapping occurrences are all\n"
    "patched.\n"
    "With no option a full-screen form asks for the fragment, the offset and the\n"
    "code.\n";

}  // namespace

int main(int argc, char** argv) {
  const PatcherKind kind{"patchb",      1,    "We need 1 parameter.\n", copy_fragment,
                         fragment_room, usage};
  return patch_main(argc, argv, kind);
}
