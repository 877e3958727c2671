/*
 * Holds writes that land ahead of a scan's window as 4 KiB pages, each with the current bytes,
 * their values before the first write and a bit per written byte. far_byte loads a page and
 * far_mark records a write in it; far_lay_over later hands the writes to the window and drops
 * them, while far_each and far_write_all deal with those the scan never reached. far_relieve moves
 * written pages to a temporary file, and page_for brings them back on demand.
 */
#include "scan/far_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>

#include "fileio/fileio.h"
#include "scan/rule_scan_testing.h"
#include "scan/scan.h"
#include "scan/scan_internal.h"

namespace {

constexpr int64_t page_size = 4 * 1024;
constexpr size_t page_words = page_size / 64;
// Pages kept in memory (about 4 MiB) before they go to the file.
constexpr size_t kept_pages = 1024;

}  // namespace

size_t far_testing_kept_pages = 0;

// `first` counts only where the bit in `written` is set. `any` stays true once a byte was marked,
// even after clear_bits has emptied the bits, so a page with `any` may have no run left.
struct FarPage {
  std::array<uint8_t, page_size> bytes;
  std::array<uint8_t, page_size> first;        // of the written bytes: before the first write
  std::array<uint64_t, page_words> written{};  // a bit a byte
  bool any = false;
};

// A page's place in the temporary file: its bytes, their first values, then
// its bits.
constexpr int64_t spilled_size =
    2 * page_size + static_cast<int64_t>(page_words * sizeof(uint64_t));

FarPages::FarPages() = default;
FarPages::~FarPages() {
  if (spill_fd >= 0) close(spill_fd);
}

namespace {

std::span<uint8_t> bits_of(FarPage& page) {
  return {reinterpret_cast<uint8_t*>(page.written.data()), page_words * sizeof(uint64_t)};
}

bool open_spill(FarPages& far) {
  far.spill_fd = open_scratch_file();
  return far.spill_fd >= 0;
}

// Reads a page put aside back into memory. False on a failed read.
bool take_back(FarPages& far, int64_t number, FarPage& page) {
  const auto place = far.spilled.find(number);
  const int64_t at = place->second;
  far.spilled.erase(place);
  far.free_places.push_back(at);
  const ssize_t got = pread_full(far.spill_fd, page.bytes, at);
  const ssize_t firsts =
      got == page_size ? pread_full(far.spill_fd, page.first, at + page_size) : -1;
  const ssize_t bits =
      firsts == page_size ? pread_full(far.spill_fd, bits_of(page), at + 2 * page_size) : -1;
  if (got < 0 || firsts < 0 || bits < 0) return false;
  if (got != page_size || firsts != page_size ||
      static_cast<size_t>(bits) != bits_of(page).size()) {
    errno = EIO;  // the temporary file lost what was written to it
    return false;
  }
  // `any` is not stored; it can be set here because far_relieve puts aside only pages that have
  // it.
  page.any = true;
  return true;
}

// Looks in memory, then in the temporary file, then in the scanned file. The order matters: the
// scanned file lacks the writes a spilled page carries. The page joins the map only after its
// reads succeed, so a failure leaves no half-filled one there.
FarPage* page_for(FarPages& far, int64_t number) {
  const auto found = far.pages.find(number);
  if (found != far.pages.end()) return found->second.get();
  auto page = std::make_unique<FarPage>();
  if (far.spilled.contains(number)) {
    if (!take_back(far, number, *page)) {
      far.temporary_failed = true;
      return nullptr;
    }
  } else if (pread_full(far.fd, page->bytes, number * page_size) < 0) {
    return nullptr;
  }
  return far.pages.emplace(number, std::move(page)).first->second.get();
}

bool is_written(const FarPage& page, int64_t index) {
  return (page.written[static_cast<size_t>(index) / 64] >> (index % 64) & 1) != 0;
}

// Clears the bits of [from, to) in the page.
void clear_bits(FarPage& page, int64_t from, int64_t to) {
  for (int64_t index = from; index < to; ++index)
    page.written[static_cast<size_t>(index) / 64] &= ~(uint64_t{1} << (index % 64));
}

// Runs of set bits in [0, limit): calls `run(begin, end)` for each.
template <typename Run>
void for_each_run(const FarPage& page, int64_t limit, Run run) {
  int64_t index = 0;
  while (index < limit) {
    // Shifting drops the bits below `index`; when nothing is left, the search jumps to the next
    // word: from 70, with the rest of word 1 clear, to 128.
    const uint64_t word = page.written[static_cast<size_t>(index) / 64] >> (index % 64);
    if (word == 0) {
      index = (index / 64 + 1) * 64;
      continue;
    }
    index += std::countr_zero(word);
    if (index >= limit) break;
    const int64_t begin = index;
    while (index < limit && is_written(page, index))
      ++index;
    run(begin, index);
  }
}

}  // namespace

uint8_t* far_byte(FarPages& far, int64_t position) {
  far.temporary_failed = false;
  FarPage* const page = page_for(far, position / page_size);
  if (page == nullptr) return nullptr;
  return &page->bytes[static_cast<size_t>(position % page_size)];
}

// Call it before the new value is stored: the byte held now is kept as the first value. Later
// marks of the same byte return early, so that value survives repeated writes. The page must still
// be in memory, as `at` throws otherwise.
void far_mark(FarPages& far, int64_t position) {
  FarPage& page = *far.pages.at(position / page_size);
  const int64_t index = position % page_size;
  if (is_written(page, index)) return;
  page.first[static_cast<size_t>(index)] = page.bytes[static_cast<size_t>(index)];
  page.written[static_cast<size_t>(index) / 64] |= uint64_t{1} << (index % 64);
  page.any = true;
}

// Brings back every page put aside in pages [first, last]. False on a failed
// read.
bool take_back_range(FarPages& far, int64_t first, int64_t last) {
  // page_for erases the entry it takes back, which invalidates the iterator, so each round
  // searches again from `first` until the range is empty.
  for (auto place = far.spilled.lower_bound(first);
       place != far.spilled.end() && place->first <= last; place = far.spilled.lower_bound(first)) {
    if (page_for(far, place->first) == nullptr) return false;
  }
  return true;
}

// Works page by page: from 4000 to 8200 it covers pages 0 to 2, drops 0 and 1 whole, and keeps
// page 2 with its first 8 bits cleared. Marks below `from` in the first page are forgotten too,
// without a visit.
bool far_lay_over(FarPages& far, int64_t from, int64_t to, const FarVisit& visit) {
  far.temporary_failed = false;
  if (from >= to) return true;
  const int64_t first = from / page_size;
  const int64_t last = (to - 1) / page_size;
  if (!take_back_range(far, first, last)) return false;
  for (auto held = far.pages.lower_bound(first); held != far.pages.end() && held->first <= last;) {
    FarPage& page = *held->second;
    const int64_t start = held->first * page_size;
    const int64_t begin = std::max(from, start) - start;
    const int64_t end = std::min(to, start + page_size) - start;
    if (page.any) {
      for_each_run(page, end, [&](int64_t run_begin, int64_t run_end) {
        for (int64_t index = std::max(run_begin, begin); index < run_end; ++index) {
          visit(start + index, page.bytes[static_cast<size_t>(index)],
                page.first[static_cast<size_t>(index)]);
        }
      });
    }
    // What lies below `to` is the window's now.
    if (end == page_size) {
      held = far.pages.erase(held);
    } else {
      clear_bits(page, 0, end);
      ++held;
    }
  }
  return true;
}

bool far_each(FarPages& far, int64_t size, const FarVisit& visit) {
  far.temporary_failed = false;
  if (!far.spilled.empty() && !take_back_range(far, far.spilled.begin()->first, INT64_MAX)) {
    return false;
  }
  for (auto& [number, held] : far.pages) {
    const int64_t start = number * page_size;
    const FarPage& page = *held;
    if (!page.any || start >= size) continue;
    for_each_run(page, std::min(page_size, size - start), [&](int64_t begin, int64_t end) {
      for (int64_t index = begin; index < end; ++index) {
        visit(start + index, page.bytes[static_cast<size_t>(index)],
              page.first[static_cast<size_t>(index)]);
      }
    });
  }
  return true;
}

// With a limit of 10000, pages from 3 on go and page 2 loses its bits from 1808 up; that page
// stays in memory even if no bit is left.
void far_cut(FarPages& far, int64_t limit) {
  const int64_t first = limit / page_size;
  for (auto held = far.pages.lower_bound(first); held != far.pages.end();) {
    if (held->first > first) {
      held = far.pages.erase(held);
      continue;
    }
    clear_bits(*held->second, limit % page_size, page_size);
    ++held;
  }
  for (auto place = far.spilled.upper_bound(first); place != far.spilled.end();) {
    far.free_places.push_back(place->second);
    place = far.spilled.erase(place);
  }
  // A spilled page that holds `limit` itself keeps bits past it; they are
  // laid over bytes the scan never reads.
}

bool far_write_all(FarPages& far, int64_t size) {
  far.temporary_failed = false;
  for (auto& [number, page] : far.pages) {
    const int64_t start = number * page_size;
    if (!page->any || start >= size) continue;
    const int64_t limit = std::min(page_size, size - start);
    // One write from the first written byte to the last: the bytes between
    // hold what the file held when the page was read.
    int64_t begin = -1;
    int64_t end = -1;
    for_each_run(*page, limit, [&](int64_t run_begin, int64_t run_end) {
      if (begin < 0) begin = run_begin;
      end = run_end;
    });
    // `any` can outlast the bits, after far_cut for one, and then there is nothing to write.
    if (begin < 0) continue;
    const auto bytes = std::span(page->bytes)
                           .subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    if (!pwrite_all(far.fd, bytes, start + begin)) return false;
  }
  far.pages.clear();
  return true;
}

bool far_relieve(FarPages& far) {
  far.temporary_failed = false;
  if (far.pages.size() <= (far_testing_kept_pages != 0 ? far_testing_kept_pages : kept_pages)) {
    return true;
  }
  // Set ahead of the steps that can fail, all of them on the temporary file, and cleared once they
  // are through.
  far.temporary_failed = true;
  if (far.spill_fd < 0 && !open_spill(far)) return false;
  for (auto& [number, page] : far.pages) {
    // An unwritten page is just dropped, as the scanned file can supply it again.
    if (!page->any) continue;
    int64_t at = far.spill_end;
    if (!far.free_places.empty()) {
      at = far.free_places.back();
      far.free_places.pop_back();
    } else {
      far.spill_end += spilled_size;
    }
    if (!pwrite_all(far.spill_fd, page->bytes, at) ||
        !pwrite_all(far.spill_fd, page->first, at + page_size) ||
        !pwrite_all(far.spill_fd, bits_of(*page), at + 2 * page_size)) {
      return false;
    }
    far.spilled[number] = at;
  }
  // Everything leaves memory, not just the surplus, so pointers got from far_byte must not be used
  // after a spill.
  far.pages.clear();
  far.temporary_failed = false;
  return true;
}

bool far_close(FarPages& far) {
  if (far.spill_fd < 0) return true;
  const int fd = far.spill_fd;
  // Cleared before the close, so that the destructor does not close the descriptor again, even
  // when this close fails.
  far.spill_fd = -1;
  return close(fd) == 0;
}
