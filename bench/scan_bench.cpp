// Runs the patch scan over a file with the programs' window and prints the
// count: scan_bench [--dry-run] [--mask=HEX] FILE PATTERN OFFSET CODE, where
// HEX gives the pattern's mask, two hex digits a byte (00: any byte). On standard error
// it prints "path: NAME", the search path used, and "peak RSS KiB: N", the
// process's own high-water mark (the rusage of a child started from a large
// process includes that process's memory). Exit status 0 when the scan
// reached the end of the file, 1 otherwise, 2 on bad arguments.
#include <fcntl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "scan/scan.h"
#include "scan/scan_path.h"

namespace {

// Parses a whole argument as a decimal number; false when it is not one.
bool parse_number(const char* text, int64_t& value) {
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && end == digits.data() + digits.size();
}

// Parses two hex digits a byte into `mask`; false when `text` is not that.
bool parse_mask(std::string_view text, std::vector<uint8_t>& mask) {
  if (text.size() % 2 != 0) return false;
  for (size_t at = 0; at < text.size(); at += 2) {
    uint8_t byte = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, byte, 16);
    if (error != std::errc{} || end != text.data() + at + 2) return false;
    mask.push_back(byte);
  }
  return true;
}

// The VmHWM figure of /proc/self/status in KiB, or -1 when it cannot be read.
long peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  std::array<char, 256> line{};
  long peak = -1;
  while (std::fgets(line.data(), static_cast<int>(line.size()), status) != nullptr) {
    if (std::sscanf(line.data(), "VmHWM: %ld", &peak) == 1) break;
  }
  std::fclose(status);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  ScanControl control;
  if (argc > 1 && std::strcmp(argv[1], "--dry-run") == 0) {
    control.dry_run = true;
    --argc;
    ++argv;
  }
  std::vector<uint8_t> mask;
  constexpr std::string_view mask_option = "--mask=";
  const bool masked = argc > 1 && std::string_view(argv[1]).starts_with(mask_option);
  bool usable = true;
  if (masked) {
    usable = parse_mask(std::string_view(argv[1]).substr(mask_option.size()), mask);
    --argc;
    ++argv;
  }
  int64_t offset = 0;
  int64_t code = 0;
  if (!usable || argc != 5 || !parse_number(argv[3], offset) || !parse_number(argv[4], code) ||
      offset < 0 || code < 0 || code > 255) {
    std::fputs("usage: scan_bench [--dry-run] [--mask=HEX] FILE PATTERN OFFSET CODE\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], (control.dry_run ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  const std::span bytes(reinterpret_cast<const uint8_t*>(argv[2]), std::strlen(argv[2]));
  Pattern pattern = literal_pattern(bytes);
  if (masked) pattern.mask = mask;
  const ScanWindow window = patch_window(bytes.size(), control);
  const ScanOutcome outcome =
      patch_scan(fd, pattern, window.span, offset, static_cast<uint8_t>(code), control);
  std::printf("%lld\n", static_cast<long long>(outcome.count));
  std::fprintf(stderr, "path: %s\npeak RSS KiB: %ld\n", scan_path_name(scan_path()),
               peak_rss_kib());
  return outcome.end == ScanEnd::scan_eof ? 0 : 1;
}
