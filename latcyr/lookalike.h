// The 25 Latin letters that the converter replaces by code-page-866 Cyrillic
// letters of the same shape; every other byte maps to itself. The table is
// the reference; the vector paths give the same bytes, faster.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// lookalike_table[b] is the byte written for the input byte b.
extern const std::array<uint8_t, 256> lookalike_table;

// Ways of doing the mapping: the table byte by byte, 16 bytes at a time with
// SSE2 and SSSE3 (named after the first, as the patch scan names its 16-byte
// path), 32 at a time with AVX2. All give the same bytes.
enum class LookalikePath : uint8_t { scalar, sse2, avx2 };

// Whether this CPU can run `path`.
[[nodiscard]] bool lookalike_path_supported(LookalikePath path);

// The path to use: the one called `name` ("scalar", "sse2" or "avx2"; "sse",
// the name of earlier releases, for "sse2") when the CPU can run it,
// otherwise the fastest one it can run (also for an empty or unknown name, or
// none). The way to force a path for tests and benchmarks.
[[nodiscard]] LookalikePath lookalike_choose_path(const char* name);

// True when `name` is one that lookalike_choose_path takes for `path`.
[[nodiscard]] bool lookalike_path_called(const char* name, LookalikePath path);

// The name of `path`, as lookalike_choose_path takes it.
[[nodiscard]] std::string_view lookalike_path_name(LookalikePath path);

// Maps every byte of `bytes` through lookalike_table, in place, by `path`,
// which the CPU must be able to run.
void lookalike_convert(LookalikePath path, std::span<uint8_t> bytes);

// The same by the table alone.
void lookalike_convert(std::span<uint8_t> bytes);
