// What the programs say of the vector path an environment variable asks for
// (PATCH_SCAN_PATH, LATCYR_PATH): one spelling for both, scalar, sse2 and
// avx2, a warning for a name the processor does not run, and the line of
// --version that names the path in use.
#pragma once

#include <span>
#include <string>
#include <string_view>

// The warning, without the program's name, when `value` (the variable's
// value, or nullptr when it is not set) is set, not empty, and names none of `runnable`
// (the paths this processor runs, best first); empty otherwise. `also` is
// one more name taken for a path (an old spelling), or empty.
std::string vector_path_warning(std::string_view variable, const char* value,
                                std::span<const std::string_view> runnable,
                                std::string_view also = {});

// "Vector path: NAME (VARIABLE=scalar|sse2|avx2 chooses one)\n" for --version.
std::string vector_path_line(std::string_view variable, std::string_view chosen);
