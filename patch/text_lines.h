// The lines of a text read whole (a rules file, a patch list), one by one.
#pragma once

#include <cstddef>
#include <string_view>

// Takes the line of `text` that begins at `start` into `line`, without its
// line break (a last piece without one is a line too), and moves `start`
// past it. False once no text is left.
inline bool next_text_line(std::string_view text, size_t& start, std::string_view& line) {
  if (start >= text.size()) return false;
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(start, end - start);
  start = end + 1;
  return true;
}
