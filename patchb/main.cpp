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

}  // namespace

int main(int argc, char** argv) {
  const PatcherKind kind{"patchb", 1, "We need 1 parameter.\n", copy_fragment, fragment_room, ""};
  return patch_main(argc, argv, kind);
}
