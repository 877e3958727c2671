// patchw FILE FILLER: as patchb, for text stored with the byte FILLER after
// every character: the fragment is searched for interleaved with it.
#include <array>

#include "conkit/bytes.h"
#include "conkit/cells.h"
#include "patch/decimal.h"
#include "patch/dialog.h"
#include "patch/run.h"
#include "patchw/interleave.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    con_message("We need 2 parameters.\n");
    return 1;
  }
  // The filler is converted before the file is opened; no text is refused.
  const auto filler =
      static_cast<uint8_t>(patch_decimal(reinterpret_cast<const uint8_t*>(argv[2])));
  const int fd = patch_open(argv[1]);
  if (fd < 0) return 255;

  PatchRequest request;
  patch_dialog(request);
  if (patch_parse(request) == ParseResult::refused) return 2;

  const int32_t n = sz_length(request.fragment.data());
  // 2n - 1 bytes for the longest fragment of 139 characters: 277.
  std::array<uint8_t, 350> pattern{};
  const int32_t length = interleave_pattern(request.fragment.data(), n, filler, pattern.data());
  const auto size = static_cast<size_t>(length > 0 ? length : 0);
  return patch_run(fd, std::span<const uint8_t>(pattern.data(), size), request);
}
