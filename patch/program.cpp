#include "patch/program.h"

#include "conkit/cells.h"
#include "fileio/fileio.h"
#include "patch/decimal.h"
#include "patch/run.h"

int patch_main(int argc, char** argv, const PatcherKind& kind) {
  // Before anything is opened: FILE must never become standard input, output
  // or error. Without /dev/null nothing is safe to open.
  if (!keep_standard_descriptors()) return 255;
  if (static_cast<size_t>(argc) < kind.operands + 1) {
    con_message(kind.count_message);
    return 1;
  }
  // The filler is converted before the file is opened; no text is refused.
  const uint8_t filler =
      kind.operands > 1
          ? static_cast<uint8_t>(patch_decimal(reinterpret_cast<const uint8_t*>(argv[2])))
          : 0;
  const int fd = patch_open(argv[1]);
  if (fd < 0) return 255;
  FormRun run;
  run.kind = &kind;
  run.filler = filler;
  return patch_form(fd, run);
}
