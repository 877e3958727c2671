// The bytes ahead of a rule scan's window that its writes have reached:
// pages of the file read when first touched, holding the bytes as the scan
// has them, and which of them were written. Live, they reach the file when
// the scan reads that far (laid over the window) or earlier when too many;
// a dry run keeps the surplus in an unlinked temporary file.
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

// Calls `lay(position, byte)` for every written byte in [from, to), in order,
// and forgets them. False on a failed read of the temporary file.
bool far_lay_over(FarPages& far, int64_t from, int64_t to,
                  const std::function<void(int64_t, uint8_t)>& lay);

// Forgets every written byte at or past `limit`.
void far_cut(FarPages& far, int64_t limit);

// True when the pages held in memory are more than the scan keeps.
bool far_crowded(const FarPages& far);

// Writes every written byte below `size` to the file, a stretch of a page at
// a time, and forgets every page. False on a failed write (errno set).
bool far_write_all(FarPages& far, int64_t size);

// Puts every page held in memory into the temporary file (made on first
// use). False on a failure (errno set).
bool far_spill_all(FarPages& far);

// Closes the temporary file, if any. False when the close failed.
bool far_close(FarPages& far);

// The folder the temporary file is made in: TMPDIR, or /tmp.
const char* far_temporary_folder();
