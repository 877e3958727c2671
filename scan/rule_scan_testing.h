// Seams of the rule scan for its tests only: the programs never set them.
// Each is 0 for the scan's own value.
#pragma once

#include <cstddef>

#include "scan/scan_path.h"

// The least window the rule scan takes (it takes at least 4 x the longest
// pattern + 4 whatever this says).
extern size_t rule_scan_testing_window;

// The bytes the rule scan reads and searches in one step (at least 1).
extern size_t rule_scan_testing_step;

// The pages ahead of the window kept in memory before they go to the file
// (or, in a dry run, to the temporary file).
extern size_t far_testing_kept_pages;

// The tables of a hashed group's keys at the patterns' start, and of those
// further on (see rule_candidates.h): 1 or 2 of each to have as many where
// the rules allow it (and the floating keys after the others); 0 for what
// costs less on the sample.
extern size_t rule_candidates_testing_tables;

// What the last rule scan found its candidates by: how many groups of each
// filter (see rule_candidates.h), how many groups of buckets looked at
// bytes further on than the first, how many hashed groups had two tables of
// keys at the patterns' start, how many a table of keys further on, how
// many one of a shape's keys at the start and how many one further on, how
// many had a table that holds its rules' longer keys too, how many a
// floating table, the search path they ran on, and how often the rules that
// may still patch were grouped anew.
struct RuleScanTrace {
  size_t needles = 0;
  size_t buckets = 0;
  size_t buckets_further_on = 0;
  size_t hashed = 0;
  size_t two_tables = 0;
  size_t later_keys = 0;
  size_t shaped_keys = 0;
  size_t later_shapes = 0;
  size_t longer_keys = 0;
  size_t floating_keys = 0;
  size_t one_table = 0;  // the group was hashed by one table of fixed keys
  ScanPath path = ScanPath::scalar;
  size_t regroups = 0;
};
extern RuleScanTrace rule_scan_testing_trace;
