// The bytes ahead of a rule scan's window that its writes have reached:
// pages of the file read when first touched, holding the bytes as the scan
// has them, which of them were written and what those held first. They are
// laid over the window when the scan reads that far; beyond a few MiB the
// surplus waits in an unlinked temporary file. Only at the end of a scan
// that stops before reading them do they go to the file themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct FarPage;

struct FarPages {
  int fd = -1;                                        // the scanned file, read for a page's bytes
  std::map<int64_t, std::unique_ptr<FarPage>> pages;  // by page number
  // A dry run's pages put aside: page number -> place in the temporary file.
  std::map<int64_t, int64_t> spilled;
  std::vector<int64_t> free_places;
  int spill_fd = -1;
  int64_t spill_end = 0;
  bool temporary_failed = false;  // the last failure was the temporary file's
  FarPages();
  ~FarPages();
  FarPages(const FarPages&) = delete;
  FarPages& operator=(const FarPages&) = delete;
};

// The byte at file position `position` (inside the file, past the window) as
// the scan has it, its page read first if need be. nullptr on a failed read
// (errno set).
uint8_t* far_byte(FarPages& far, int64_t position);

// Marks the byte at `position`, just reached by far_byte, as written.
void far_mark(FarPages& far, int64_t position);

// What one written byte holds now, and held before its first write.
using FarVisit = std::function<void(int64_t position, uint8_t now, uint8_t first)>;

// Calls `lay` for every written byte in [from, to), in order, and forgets
// them. False on a failed read of the temporary file (errno set).
bool far_lay_over(FarPages& far, int64_t from, int64_t to, const FarVisit& visit);

// Calls `visit` for every written byte below `size`, in order, the pages put
// aside read back first. False on a failed read (errno set).
bool far_each(FarPages& far, int64_t size, const FarVisit& visit);

// Forgets every written byte at or past `limit`.
void far_cut(FarPages& far, int64_t limit);

// Writes every written byte below `size` to the file, a stretch of a page at
// a time (after far_each has read every page back), and forgets every page.
// False on a failed write (errno set).
bool far_write_all(FarPages& far, int64_t size);

// With more pages in memory than the scan keeps, puts them into the
// temporary file (made on first use). False on a failure (errno set), with
// `temporary_failed` set.
bool far_relieve(FarPages& far);

// Closes the temporary file, if any. False when the close failed.
bool far_close(FarPages& far);
