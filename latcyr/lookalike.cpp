#include "latcyr/lookalike.h"

#include <cstddef>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// The 25 Latin letters and the code-page-866 Cyrillic letters of the same shape.
// The small b, m and y go by shape, not by sound: в (A2h), т (E2h) and ц (E6h).
constexpr std::array<std::pair<uint8_t, uint8_t>, 25> lookalike_pairs = {{
    {'A', 0x80}, {'B', 0x82}, {'C', 0x91}, {'E', 0x85}, {'H', 0x8D}, {'K', 0x8A}, {'M', 0x8C},
    {'O', 0x8E}, {'P', 0x90}, {'T', 0x92}, {'X', 0x95}, {'Y', 0x93}, {'a', 0xA0}, {'b', 0xA2},
    {'c', 0xE1}, {'e', 0xA5}, {'g', 0xA4}, {'k', 0xAA}, {'m', 0xE2}, {'n', 0xAF}, {'o', 0xAE},
    {'p', 0xE0}, {'u', 0xA8}, {'x', 0xE5}, {'y', 0xE6},
}};

// Identity for every byte, then the 25 overrides.
constexpr std::array<uint8_t, 256> build_lookalike_table() {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<uint8_t>(i);
  for (const auto& [latin, cyrillic] : lookalike_pairs)
    table[latin] = cyrillic;
  return table;
}

constexpr std::array<uint8_t, 256> table_value = build_lookalike_table();

// Every override lands at 80h or above, so a second pass changes nothing the
// first one produced.
constexpr bool overrides_are_high() {
  for (const auto& pair : lookalike_pairs)
    if (pair.second < 0x80) return false;
  return true;
}

static_assert(overrides_are_high());
static_assert(table_value['b'] == 0xA2 && table_value['m'] == 0xE2 && table_value['y'] == 0xE6);
static_assert(table_value['B'] == 0x82 && table_value['M'] == 0x8C && table_value['Y'] == 0x93);
static_assert(table_value['z'] == 'z' && table_value['Z'] == 'Z');
static_assert(table_value[0x00] == 0x00 && table_value[0x1A] == 0x1A && table_value[0xFF] == 0xFF);

// Every override lies in 41h..7Fh: four rows of 16 bytes, which the vector
// paths look up by the low four bits. For each row, what is added to a byte
// of that row to give its look-alike (0 for the bytes that stay).
constexpr uint8_t first_row = 0x4;
constexpr size_t row_count = 4;
using RowDeltas = std::array<std::array<uint8_t, 16>, row_count>;

constexpr bool overrides_in_rows() {
  for (const auto& pair : lookalike_pairs)
    if (pair.first >> 4 < first_row || pair.first >> 4 >= first_row + row_count) return false;
  return true;
}
static_assert(overrides_in_rows());

constexpr RowDeltas build_row_deltas() {
  RowDeltas deltas{};
  for (size_t row = 0; row < row_count; ++row)
    for (size_t low = 0; low < 16; ++low) {
      const size_t byte = (first_row + row) * 16 + low;
      deltas[row][low] = static_cast<uint8_t>(table_value[byte] - byte);
    }
  return deltas;
}

constexpr RowDeltas row_deltas = build_row_deltas();
static_assert(row_deltas[0][1] == 0x80 - 'A' &&
              row_deltas[3][9] == static_cast<uint8_t>(0xE6 - 'y'));
static_assert(row_deltas[1][10] == 0 && row_deltas[2][8] == 0);  // Z and h stay

void convert_scalar(std::span<uint8_t> bytes) {
  for (uint8_t& byte : bytes)
    byte = table_value[byte];
}

#if defined(__x86_64__) || defined(__i386__)

// The vector paths add to each byte the delta of its row at its low four
// bits. pshufb looks up a 16-byte table by the low four bits of each index
// byte, and gives 0 where the index has its top bit set. Each path loads its
// tables once per call.

__attribute__((target("ssse3"))) __m128i load_row_16(size_t row) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row_deltas[row].data()));
}

__attribute__((target("ssse3"))) __m128i row_high_16(size_t row) {
  return _mm_set1_epi8(static_cast<char>((first_row + row) << 4));
}

// SSSE3 has no byte blend: each row's lookup is kept where the byte's high
// four bits are the row's, so bytes outside 40h..7Fh get a delta of 0.
__attribute__((target("ssse3"))) void convert_sse(std::span<uint8_t> bytes) {
  const __m128i t0 = load_row_16(0), t1 = load_row_16(1), t2 = load_row_16(2), t3 = load_row_16(3);
  const __m128i r0 = row_high_16(0), r1 = row_high_16(1), r2 = row_high_16(2), r3 = row_high_16(3);
  const __m128i high_bits = _mm_set1_epi8(static_cast<char>(0xF0));
  uint8_t* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 16; p += 16, left -= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_and_si128(in, high_bits);
    const __m128i d0 = _mm_and_si128(_mm_cmpeq_epi8(high, r0), _mm_shuffle_epi8(t0, in));
    const __m128i d1 = _mm_and_si128(_mm_cmpeq_epi8(high, r1), _mm_shuffle_epi8(t1, in));
    const __m128i d2 = _mm_and_si128(_mm_cmpeq_epi8(high, r2), _mm_shuffle_epi8(t2, in));
    const __m128i d3 = _mm_and_si128(_mm_cmpeq_epi8(high, r3), _mm_shuffle_epi8(t3, in));
    const __m128i delta = _mm_or_si128(_mm_or_si128(d0, d1), _mm_or_si128(d2, d3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(in, delta));
  }
  convert_scalar({p, left});
}

// vpshufb looks up within each 16-byte half, so each row's deltas fill both
// halves.
__attribute__((target("avx2"))) __m256i load_row_32(size_t row) {
  return _mm256_broadcastsi128_si256(load_row_16(row));
}

// AVX2 picks among the four lookups by blends on the row's bits: bit 4 of a
// byte tells rows 4 and 6 from rows 5 and 7, bit 5 the capitals' rows from
// the small letters'. vpblendvb reads the top bit of each mask byte, so the
// byte is shifted left to bring bit 4 or 5 there (a 16-bit shift carries no
// bit of one byte into the top bit of the other). A signed compare then
// keeps the delta for 40h..7Fh alone: 80h..FFh are negative.
__attribute__((target("avx2"))) void convert_avx2(std::span<uint8_t> bytes) {
  const __m256i t0 = load_row_32(0), t1 = load_row_32(1), t2 = load_row_32(2), t3 = load_row_32(3);
  const __m256i below_rows = _mm256_set1_epi8(static_cast<char>(first_row * 16 - 1));
  uint8_t* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 32; p += 32, left -= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i odd_row = _mm256_slli_epi16(in, 3);
    const __m256i small_letters = _mm256_slli_epi16(in, 2);
    const __m256i capitals =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(t0, in), _mm256_shuffle_epi8(t1, in), odd_row);
    const __m256i smalls =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(t2, in), _mm256_shuffle_epi8(t3, in), odd_row);
    const __m256i row_delta = _mm256_blendv_epi8(capitals, smalls, small_letters);
    const __m256i in_rows = _mm256_cmpgt_epi8(in, below_rows);
    const __m256i delta = _mm256_and_si256(row_delta, in_rows);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi8(in, delta));
  }
  convert_scalar({p, left});
}

bool cpu_has(LookalikePath path) {
  __builtin_cpu_init();
  switch (path) {
    case LookalikePath::scalar:
      return true;
    case LookalikePath::sse2:
      return __builtin_cpu_supports("ssse3");
    case LookalikePath::avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

#else

bool cpu_has(LookalikePath path) {
  return path == LookalikePath::scalar;
}

#endif

// Best first.
constexpr std::array<LookalikePath, 3> paths_by_speed = {LookalikePath::avx2, LookalikePath::sse2,
                                                         LookalikePath::scalar};

}  // namespace

const std::array<uint8_t, 256> lookalike_table = table_value;

bool lookalike_path_supported(LookalikePath path) {
  return cpu_has(path);
}

std::string_view lookalike_path_name(LookalikePath path) {
  switch (path) {
    case LookalikePath::scalar:
      return "scalar";
    case LookalikePath::sse2:
      return "sse2";
    case LookalikePath::avx2:
      return "avx2";
  }
  return "scalar";
}

bool lookalike_path_called(const char* name, LookalikePath path) {
  if (name == nullptr) return false;
  const std::string_view called(name);
  return called == lookalike_path_name(path) || (path == LookalikePath::sse2 && called == "sse");
}

LookalikePath lookalike_choose_path(const char* name) {
  for (const LookalikePath path : paths_by_speed)
    if (lookalike_path_called(name, path) && cpu_has(path)) return path;
  for (const LookalikePath path : paths_by_speed)
    if (cpu_has(path)) return path;
  return LookalikePath::scalar;
}

void lookalike_convert(LookalikePath path, std::span<uint8_t> bytes) {
  switch (path) {
#if defined(__x86_64__) || defined(__i386__)
    case LookalikePath::avx2:
      convert_avx2(bytes);
      return;
    case LookalikePath::sse2:
      convert_sse(bytes);
      return;
#endif
    default:
      convert_scalar(bytes);
      return;
  }
}

void lookalike_convert(std::span<uint8_t> bytes) {
  convert_scalar(bytes);
}
