// patchb FILE: patches, in place, the byte at a typed offset of every
// occurrence of a typed fragment in FILE with a typed code.
#include "conkit/bytes.h"
#include "conkit/cells.h"
#include "patch/dialog.h"
#include "patch/run.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    con_message("We need 1 parameter.\n");
    return 1;
  }
  const int fd = patch_open(argv[1]);
  if (fd < 0) return 255;

  PatchRequest request;
  patch_dialog(request);
  // A refused request leaves the file untouched; the exit closes it.
  if (patch_parse(request) == ParseResult::refused) return 2;

  const uint16_t length = sz_length(request.fragment.data());
  return patch_run(fd, std::span<const uint8_t>(request.fragment.data(), length), request);
}
