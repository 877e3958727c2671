// The pages ahead of a rule scan's window: written bytes come back in order
// with the value they held first, in memory and after a spill to the
// temporary file; a cut forgets everything at and past its limit, whole
// later pages and spilled ones included; laying over forgets what it laid.
#include "scan/far_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fileio/fileio.h"
#include "scan/rule_scan_testing.h"

namespace {

constexpr int64_t page = 4096;
constexpr int64_t file_size = 6 * page;

using Visit = std::tuple<int64_t, uint8_t, uint8_t>;  // position, now, first

// The file's byte at `position` before anything is written.
uint8_t original(int64_t position) {
  return static_cast<uint8_t>(position * 7 % 251);
}

// Pages over a file in memory of file_size bytes, every page kept in memory
// or (with `kept` 1) put aside once more than one is held.
struct Fixture {
  explicit Fixture(size_t kept) {
    far_testing_kept_pages = kept;
    far.fd = memfd_create("far_pages_test", MFD_CLOEXEC);
    std::vector<uint8_t> bytes(file_size);
    for (int64_t at = 0; at < file_size; ++at)
      bytes[static_cast<size_t>(at)] = original(at);
    EXPECT_TRUE(write_all(far.fd, bytes));
  }
  ~Fixture() {
    far_testing_kept_pages = 0;
    EXPECT_TRUE(far_close(far));
    close(far.fd);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Writes `value` at `position`, then lets the pages go to the temporary
  // file if there are too many.
  void write(int64_t position, uint8_t value) {
    uint8_t* const byte = far_byte(far, position);
    ASSERT_NE(byte, nullptr);
    far_mark(far, position);
    *byte = value;
    ASSERT_TRUE(far_relieve(far));
  }

  std::vector<Visit> each(int64_t size) {
    std::vector<Visit> seen;
    EXPECT_TRUE(far_each(far, size, [&seen](int64_t position, uint8_t now, uint8_t first) {
      seen.emplace_back(position, now, first);
    }));
    return seen;
  }

  FarPages far;
};

// Bytes on four of the six pages, one written twice, one at a page's last
// byte and one at the next page's first.
void write_some(Fixture& fixture) {
  fixture.write(5 * page + 10, 0xA5);
  fixture.write(100, 0x11);
  fixture.write(100, 0x22);  // its first value stays the file's
  fixture.write(2 * page - 1, 0x33);
  fixture.write(2 * page, 0x44);
  fixture.write(3 * page + 7, 0x55);
}

const std::vector<Visit> all_written = {
    {100, 0x22, original(100)},
    {2 * page - 1, 0x33, original(2 * page - 1)},
    {2 * page, 0x44, original(2 * page)},
    {3 * page + 7, 0x55, original(3 * page + 7)},
    {5 * page + 10, 0xA5, original(5 * page + 10)},
};

TEST(FarPages, WrittenBytesComeBackInOrderWithTheirFirstValues) {
  for (const size_t kept : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(kept == 0 ? "in memory" : "put aside");
    Fixture fixture(kept);
    write_some(fixture);
    if (kept == 1) {
      EXPECT_GE(fixture.far.spilled.size(), 3U);
    }
    EXPECT_EQ(fixture.each(file_size), all_written);
    // Only those below the size asked for.
    EXPECT_EQ(fixture.each(2 * page),
              std::vector<Visit>(all_written.begin(), all_written.begin() + 2));
  }
}

TEST(FarPages, CutForgetsEverythingAtAndPastItsLimit) {
  for (const size_t kept : {size_t{0}, size_t{1}}) {
    for (const int64_t limit : {int64_t{2 * page}, int64_t{2 * page - 1}, int64_t{101}}) {
      SCOPED_TRACE(std::string(kept == 0 ? "in memory" : "put aside") + ", limit " +
                   std::to_string(limit));
      Fixture fixture(kept);
      write_some(fixture);
      far_cut(fixture.far, limit);
      std::vector<Visit> below;
      for (const Visit& visit : all_written)
        if (std::get<0>(visit) < limit) below.push_back(visit);
      EXPECT_EQ(fixture.each(limit), below);
      // A page put aside that holds the limit itself may keep bytes past it
      // (the scan never reads them); every later page is gone.
      const std::vector<Visit> left = fixture.each(file_size);
      for (const Visit& visit : left) {
        if (kept == 0 || std::get<0>(visit) / page != limit / page) {
          EXPECT_LT(std::get<0>(visit), limit);
        }
      }
    }
  }
}

TEST(FarPages, LayingOverForgetsWhatItLaid) {
  for (const size_t kept : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(kept == 0 ? "in memory" : "put aside");
    Fixture fixture(kept);
    write_some(fixture);
    std::vector<Visit> laid;
    ASSERT_TRUE(far_lay_over(fixture.far, 2 * page - 1, 2 * page + 1,
                             [&laid](int64_t position, uint8_t now, uint8_t first) {
                               laid.emplace_back(position, now, first);
                             }));
    EXPECT_EQ(laid, std::vector<Visit>(all_written.begin() + 1, all_written.begin() + 3));
    // The window has those bytes now; the pages keep the others.
    EXPECT_EQ(fixture.each(file_size),
              (std::vector<Visit>{all_written[0], all_written[3], all_written[4]}));
  }
}

// A size inside a page (the byte at 3 * page + 7 is the first past it) as
// well as at a page's edge: nothing at or past it is written.
TEST(FarPages, WriteAllPutsOnlyTheWrittenBytesBelowTheSize) {
  for (const int64_t size : {int64_t{4 * page}, int64_t{3 * page + 7}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Fixture fixture(1);
    write_some(fixture);
    ASSERT_TRUE(far_each(fixture.far, file_size, [](int64_t, uint8_t, uint8_t) {}));
    ASSERT_TRUE(far_write_all(fixture.far, size));
    std::vector<uint8_t> bytes(file_size);
    ASSERT_EQ(pread_full(fixture.far.fd, bytes, 0), file_size);
    for (int64_t at = 0; at < file_size; ++at) {
      uint8_t expected = original(at);
      for (const auto& [position, now, first] : all_written)
        if (position == at && position < size) expected = now;
      ASSERT_EQ(bytes[static_cast<size_t>(at)], expected) << "at " << at;
    }
  }
}

}  // namespace
