// The report of a finished scan: its messages at the message cell and its status.
#include "patch/report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "conkit/virtual_console.h"

namespace {

// "ЧИСЛО ЗАМЕН - " in code page 866.
const std::string count_label = "\x97\x88\x91\x8B\x8E \x87\x80\x8C\x85\x8D - ";
const std::string stars = "**********************\n";

// A finished scan gives status 0, a stopped one 128 plus the signal's number, as shells report it,
// and a file error 1. A stopped scan still reports its count, but after a file error the count (5
// here) is not shown.
TEST(PatchReport, MessagesAndStatusForEachEnd) {
  struct Case {
    const char* name;
    // In the cases below its values are the count, the end, the signal that stopped the scan and
    // the error number, with 0 where one does not apply.
    ScanOutcome outcome;
    std::vector<std::string> lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"end of file, nothing replaced",
       {0, ScanEnd::scan_eof, 0, 0},
       {stars, count_label + "0\n"},
       0},
      {"end of file, a large count",
       {100000, ScanEnd::scan_eof, 0, 0},
       {stars, count_label + "100000\n"},
       0},
      {"a count past 32 bits",
       {int64_t{1} << 40, ScanEnd::scan_eof, 0, 0},
       {stars, count_label + "1099511627776\n"},
       0},
      {"stopped by SIGTERM",
       {7, ScanEnd::scan_stopped, SIGTERM, 0},
       {stars, count_label + "7\n", "Interrupted.\n"},
       128 + SIGTERM},
      {"stopped by SIGINT before any replacement",
       {0, ScanEnd::scan_stopped, SIGINT, 0},
       {stars, count_label + "0\n", "Interrupted.\n"},
       128 + SIGINT},
      {"a file error", {5, ScanEnd::scan_fault, 0, 5}, {"File error.\n"}, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case must start without the messages of the one before, since their number is compared.
    vcon::reset();
    EXPECT_EQ(patch_report(test.outcome), test.status);
    const auto& messages = vcon::messages();
    // An ASSERT, because the loop uses the same index in the expected lines.
    ASSERT_EQ(messages.size(), test.lines.size());
    for (size_t index = 0; index < messages.size(); ++index) {
      // Every message goes to the same cell, so only their order tells them apart.
      EXPECT_EQ(messages[index].col, 10);
      EXPECT_EQ(messages[index].row, 17);
      EXPECT_EQ(messages[index].text, test.lines[index]);
    }
  }
}

}  // namespace
