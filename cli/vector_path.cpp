/*
 * Builds two texts for the user as strings and prints neither; an empty warning means there is
 * nothing to report.
 */
#include "cli/vector_path.h"

#include <algorithm>

std::string vector_path_warning(std::string_view variable, const char* value,
                                std::span<const std::string_view> runnable, std::string_view also) {
  if (value == nullptr || *value == '\0') return {};
  const std::string_view wanted(value);
  if (std::find(runnable.begin(), runnable.end(), wanted) != runnable.end()) return {};
  if (!also.empty() && wanted == also) return {};
  std::string text = "warning: ";
  text += variable;
  text += "='";
  text += wanted;
  text += "' is not a path this processor runs; it runs";
  for (const std::string_view name : runnable) {
    text += ' ';
    text += name;
  }
  // The list must hold at least one name: front() of an empty span is undefined. With "mmx" asked
  // for and {avx2, scalar} runnable, the text ends "it runs avx2 scalar, and avx2 is used".
  text += ", and ";
  text += runnable.front();
  text += " is used";
  return text;
}

std::string vector_path_line(std::string_view variable, std::string_view chosen) {
  std::string text = "Vector path: ";
  text += chosen;
  text += " (";
  text += variable;
  text += "=scalar|sse2|avx2 chooses one)\n";
  return text;
}
