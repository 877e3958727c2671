// Positions a live scan passes by searching the file through a mapping of its
// page cache instead of reading it into the window: where matches are rare,
// the read's copy is most of the scan's time, and a mapping needs none.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "scan/scan_internal.h"
#include "scan/scan_testing.h"
#include "scan/search/search.h"

size_t scan_testing_map_piece = 0;

namespace {

// Where a SIGBUS raised by touching the mapped piece under search (the file
// was cut short under it) returns to. One scan at a time searches a mapping:
// the programs scan on one thread.
sigjmp_buf bus_return;
const uint8_t* volatile guarded_begin = nullptr;
const uint8_t* volatile guarded_end = nullptr;
struct sigaction earlier_bus {};

void on_bus(int signal, siginfo_t* info, void* /*context*/) {
  const auto* const at = static_cast<const uint8_t*>(info->si_addr);
  if (info->si_code > 0 && at >= guarded_begin && at < guarded_end) siglongjmp(bus_return, 1);
  // Not a fault of the piece: what was there before takes it. A fault comes
  // again when its instruction is tried again; a signal sent is sent again.
  sigaction(SIGBUS, &earlier_bus, nullptr);
  if (info->si_code <= 0) raise(signal);
}

// Catches SIGBUS from the scan's first mapping on. False when it cannot.
bool catch_bus(Scan& scan) {
  if (scan.bus_caught) return true;
  struct sigaction guard {};
  guard.sa_sigaction = on_bus;
  // Not blocked while handled: the jump out leaves the signal mask as it was.
  guard.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&guard.sa_mask);
  if (sigaction(SIGBUS, &guard, &earlier_bus) != 0) return fault(scan);
  scan.bus_caught = true;
  return true;
}

// Unmaps the mapped piece when there is one; false when that fails.
bool unmap_piece(Scan& scan) {
  if (scan.mapping.empty()) return true;
  void* const memory = const_cast<uint8_t*>(scan.mapping.data());
  const size_t bytes = scan.mapping.size();
  scan.mapping = {};
  return munmap(memory, bytes) == 0 || fault(scan);
}

// Nanoseconds of the monotonic clock.
int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The positions a search must pass for its time to tell how costly its
// piece was, and the pieces read as before once one was.
constexpr int64_t judged_least = 256 * 1024;
constexpr int64_t pieces_read_after_costly = 32;
// Costly pieces in a row that make the scan read: one alone may be a piece
// the page cache holds in small folios for a reason of its own.
constexpr int costly_in_row_most = 2;

// The file positions that one mapping takes: a multiple of the page size.
int64_t piece_size() {
  return static_cast<int64_t>(scan_testing_map_piece != 0 ? scan_testing_map_piece : map_piece);
}

// Whether the pages of the `bytes` mapped at `memory` are in the page cache,
// as far as a sample tells: its first page and its last 64 KiB (a look at
// every page would cost a fifth of the search). A piece read before, by
// this scan's reads or anyone's, is most often cached whole.
bool cached(const uint8_t* memory, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t tail = 64 * 1024;
  std::array<unsigned char, tail / 512> resident{};
  const auto held = [&](size_t from, size_t length) {
    void* const at = const_cast<uint8_t*>(memory + from);
    return mincore(at, length, resident.data()) == 0 &&
           std::all_of(resident.begin(), resident.begin() + (length + page - 1) / page,
                       [](unsigned char flags) { return (flags & 1U) != 0; });
  };
  const size_t last = bytes > tail ? (bytes - tail) / page * page : 0;
  return held(0, std::min(bytes, page)) && held(last, bytes - last);
}

// Maps the piece of the file that begins at the last multiple of a piece's
// size at or before file position `from` (aligned so, the page cache's large
// folios map whole): its positions up to the next multiple, with the bytes
// their matches reach past it, or up to the end of the file as it is now.
// The piece mapped before is unmapped first. A piece not wholly in the page
// cache is not kept mapped: reads with their read-ahead fetch it sooner, so
// the scan reads up to its end (`read_until`). False on a failed system call;
// a file that does not map leaves no piece mapped.
bool map_from(Scan& scan, int64_t from) {
  if (!unmap_piece(scan)) return false;
  int64_t now = 0;
  if (!current_size(scan, now)) return false;
  scan.size = std::min(scan.size, now);
  const auto length = static_cast<int64_t>(scan.pattern.size());
  const int64_t start = from - from % piece_size();
  const int64_t stop = std::min(scan.size, start + piece_size() + length - 1);
  const auto bytes = static_cast<size_t>(stop - start);
  void* const memory = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, scan.fd, start);
  if (memory == MAP_FAILED) return true;
  if (!cached(static_cast<const uint8_t*>(memory), bytes)) {
    scan.read_until = start + piece_size();
    return munmap(memory, bytes) == 0 || fault(scan);
  }
  // Its page tables filled at once, not page by page as the search touches
  // it; a system without the advice fills them as it goes.
  const int64_t before = now_ns();
  static_cast<void>(madvise(memory, bytes, MADV_POPULATE_READ));
  scan.mapping_filled_ns = now_ns() - before;
  scan.mapping = {static_cast<const uint8_t*>(memory), bytes};
  scan.mapping_start = start;
  return true;
}

// Whether the mapped piece cost much to fill next to its search (`searched`
// positions in `spent` nanoseconds): the page cache holds it in small folios
// (as a file just written has it), each page mapped on its own and missed by
// the processor's address cache, and a read of it costs less.
bool costly_mapping(const Scan& scan, int64_t searched, int64_t spent) {
  if (spent <= 0) return false;
  const auto mapped = static_cast<int64_t>(scan.mapping.size());
  // filled / mapped > spent / (4 * searched), without division.
  return static_cast<double>(scan.mapping_filled_ns) * 4.0 * static_cast<double>(searched) >
         static_cast<double>(spent) * static_cast<double>(mapped);
}

// What the search of the mapped piece found.
enum class PieceEnd : uint8_t { match, none, lost };

// Searches the positions [from, last] of the mapped piece for the pattern's
// first match, at `found`. `lost` when the file was cut short under it.
PieceEnd search_piece(Scan& scan, int64_t from, int64_t last, int64_t& found) {
  const uint8_t* const bytes = scan.mapping.data();
  guarded_begin = bytes;
  guarded_end = bytes + scan.mapping.size();
  if (sigsetjmp(bus_return, 0) != 0) {
    guarded_begin = nullptr;
    guarded_end = nullptr;
    return PieceEnd::lost;
  }
  if (scan_testing_hook != nullptr) scan_testing_hook(scan.fd, ScanHookPoint::mapped);
  const auto first = static_cast<size_t>(from - scan.mapping_start);
  const auto final = static_cast<size_t>(last - scan.mapping_start);
  const size_t index = find_match(scan.needle, *scan.kernels, bytes, first, final);
  guarded_begin = nullptr;
  guarded_end = nullptr;
  found = scan.mapping_start + static_cast<int64_t>(index);
  return index > final ? PieceEnd::none : PieceEnd::match;
}

}  // namespace

bool skip_mapped(Scan& scan, bool& passed) {
  passed = false;
  const int64_t from = scan.base;
  const auto length = static_cast<int64_t>(scan.pattern.size());
  if (from < scan.read_until) return true;
  const auto piece_end = [&scan] {
    return scan.mapping_start + static_cast<int64_t>(scan.mapping.size());
  };
  if (scan.mapping.empty() || std::min(piece_end(), scan.size) - from < length) {
    if (!catch_bus(scan) || !map_from(scan, from)) return false;
    if (scan.size - from < length) {
      scan.base = scan.end = scan.size;  // no position left that a match begins at
      passed = true;
      return true;
    }
    if (scan.mapping.empty()) {
      // Not a file that maps: it is read as before. A piece not cached: it
      // is read up to its end.
      scan.mapped = from < scan.read_until;
      return true;
    }
  }
  // The piece ends where the file ended when it was mapped: a file that has
  // shrunk since either ends inside a page (the mapping shows zeros past the
  // end there, and the window read from a match found among them ends it
  // short) or raises the bus error caught here.
  const int64_t stop = std::min(piece_end(), scan.size);
  int64_t found = 0;
  const int64_t began = now_ns();
  const PieceEnd end = search_piece(scan, from, stop - length, found);
  if (end == PieceEnd::lost) {
    // The reads from here on find where the file ends now.
    scan.mapped = false;
    return unmap_piece(scan);
  }
  // No position before the next one holds a match.
  passed = end == PieceEnd::none;
  scan.base = scan.end = !passed ? found : stop == scan.size ? scan.size : stop - length + 1;
  const int64_t searched = scan.base - from;
  if (searched >= judged_least) {
    scan.costly_in_row =
        costly_mapping(scan, searched, now_ns() - began) ? scan.costly_in_row + 1 : 0;
  }
  if (scan.costly_in_row == costly_in_row_most) {
    // The pieces after it are read as before, then mapping is tried again.
    scan.costly_in_row = 0;
    scan.read_until = scan.mapping_start + (pieces_read_after_costly + 1) * piece_size();
  }
  return true;
}

bool end_mapped(Scan& scan) {
  const bool unmapped = unmap_piece(scan);
  if (!scan.bus_caught) return unmapped;
  scan.bus_caught = false;
  return sigaction(SIGBUS, &earlier_bus, nullptr) == 0 && unmapped;
}
