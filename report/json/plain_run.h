// The escaper's vector kernel: how many bytes from a point pass into a JSON
// string unchanged. ASCII other than the controls and `"` `\` `<` `>` `&`,
// and every valid UTF-8 sequence other than U+2028 and U+2029, pass; the
// writer also writes the ASCII escapes of a block that has one or two, and
// stops before any other item that does not pass. One set of rules, run
// on SSE2 (every x86-64), Advanced SIMD (every arm64) or AVX2 (chosen at run
// time, from json_escape_avx2.cc, built for it alone).
//
// Each byte is judged against the three before it, the way a validator
// without tables does it: a continuation byte where none is due, or none
// where one is, an overlong form, a surrogate, a value past U+10FFFF, a
// line separator. A flag lands on the last byte of what is wrong, at most
// three bytes after the lead of its sequence, so the run ends at the start
// of the last sequence that reaches the first flag. Private to json/.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "report/base/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace report::json_kernel {

// Bytes from a point that the counter takes in one go, and their escaped
// size (count_run below).
struct Counted {
  std::size_t consumed;
  std::size_t produced;
};

// The AVX2 kernel, for a CPU that has it (x86-64 only): as count_run and
// write_run below.
Counted count_run_avx2(const unsigned char* begin, const unsigned char* end) noexcept;
Counted write_run_avx2(const unsigned char* begin, const unsigned char* end, char* out, char* out_end) noexcept;
Counted write_known_run_avx2(const unsigned char* begin, const unsigned char* end, char* out, char* out_end) noexcept;

// What each ASCII byte becomes: itself, or its escape. Eight bytes an
// entry, so one fixed-size copy writes any of them.
struct AsciiOutput {
  char bytes[7];
  unsigned char length;
};

static_assert(sizeof(AsciiOutput) == 8);

inline constexpr std::array<AsciiOutput, 128> kAsciiOutput = [] {
  std::array<AsciiOutput, 128> table{};
  for (int b = 0; b < 128; ++b) {
    AsciiOutput& entry = table[b];
    const char short_escape = b == '"'    ? '"'
                              : b == '\\' ? '\\'
                              : b == '\n'  ? 'n'
                              : b == '\r'  ? 'r'
                              : b == '\t'  ? 't'
                                           : 0;
    if (short_escape != 0) {
      entry = {{'\\', short_escape}, 2};
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      entry = {{'\\', 'u', '0', '0', ascii::hex_digit(b >> 4), ascii::hex_digit(b)}, 6};
    } else {
      entry = {{static_cast<char>(b)}, 1};
    }
  }
  return table;
}();

// Internal linkage: each file that includes this compiles its own copy for
// its own instruction set, so none can stand in for another at link time.
namespace {

#if defined(__SSE2__)
struct Sse2 {
  using V = __m128i;
  static constexpr std::size_t kWidth = 16;
  static V load(const unsigned char* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
  static void store(char* out, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
  static V zero() { return _mm_setzero_si128(); }
  static V splat(unsigned char b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static V either(V a, V b) { return _mm_or_si128(a, b); }
  static V both(V a, V b) { return _mm_and_si128(a, b); }
  static V differ(V a, V b) { return _mm_xor_si128(a, b); }
  static V eq(V a, unsigned char b) { return _mm_cmpeq_epi8(a, splat(b)); }
  static V at_least(V a, unsigned char b) { return _mm_cmpeq_epi8(_mm_max_epu8(a, splat(b)), a); }
  static V below(V a, unsigned char b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, splat(static_cast<unsigned char>(b - 1))), a); }
  // Each byte's n-th predecessor: from `cur`, or the end of `prev`.
  template <int n>
  static V before(V prev, V cur) { return _mm_or_si128(_mm_slli_si128(cur, n), _mm_srli_si128(prev, 16 - n)); }
  static V subtract_saturated(V a, unsigned char b) { return _mm_subs_epu8(a, splat(b)); }
  static bool any(V v) { return _mm_movemask_epi8(v) != 0; }
  static bool any_high(V v) { return any(v); }  // a byte above 0x7F
  static constexpr unsigned kBitsPerByte = 1;
  static std::uint64_t bits(V v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  // No byte shuffle in SSE2: the UTF-8 rules by comparisons.
  static constexpr bool kLookup = false;
};
#endif

#if defined(__AVX2__)
struct Avx2 {
  using V = __m256i;
  static constexpr std::size_t kWidth = 32;
  static V load(const unsigned char* in) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)); }
  static void store(char* out, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }
  static V zero() { return _mm256_setzero_si256(); }
  static V splat(unsigned char b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static V either(V a, V b) { return _mm256_or_si256(a, b); }
  static V both(V a, V b) { return _mm256_and_si256(a, b); }
  static V differ(V a, V b) { return _mm256_xor_si256(a, b); }
  static V eq(V a, unsigned char b) { return _mm256_cmpeq_epi8(a, splat(b)); }
  static V at_least(V a, unsigned char b) { return _mm256_cmpeq_epi8(_mm256_max_epu8(a, splat(b)), a); }
  static V below(V a, unsigned char b) { return _mm256_cmpeq_epi8(_mm256_min_epu8(a, splat(static_cast<unsigned char>(b - 1))), a); }
  // alignr works within 128-bit lanes: pair each lane with the one before.
  template <int n>
  static V before(V prev, V cur) { return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - n); }
  static V subtract_saturated(V a, unsigned char b) { return _mm256_subs_epu8(a, splat(b)); }
  static bool any(V v) { return _mm256_movemask_epi8(v) != 0; }
  static bool any_high(V v) { return any(v); }
  static constexpr unsigned kBitsPerByte = 1;
  static std::uint64_t bits(V v) { return static_cast<unsigned>(_mm256_movemask_epi8(v)); }
  static constexpr bool kLookup = true;
  static V table(const unsigned char* entries) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)));
  }
  static V lookup(V table, V nibbles) { return _mm256_shuffle_epi8(table, nibbles); }
  static V high_nibbles(V v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), splat(0x0F)); }
  static V low_nibbles(V v) { return _mm256_and_si256(v, splat(0x0F)); }
  static V nonzero(V v) { return _mm256_xor_si256(_mm256_cmpeq_epi8(v, zero()), _mm256_set1_epi8(-1)); }
};
#endif

#if defined(__ARM_NEON) && defined(__aarch64__)
struct Neon {
  using V = uint8x16_t;
  static constexpr std::size_t kWidth = 16;
  static V load(const unsigned char* in) { return vld1q_u8(in); }
  static void store(char* out, V v) { vst1q_u8(reinterpret_cast<std::uint8_t*>(out), v); }
  static V zero() { return vdupq_n_u8(0); }
  static V splat(unsigned char b) { return vdupq_n_u8(b); }
  static V either(V a, V b) { return vorrq_u8(a, b); }
  static V both(V a, V b) { return vandq_u8(a, b); }
  static V differ(V a, V b) { return veorq_u8(a, b); }
  static V eq(V a, unsigned char b) { return vceqq_u8(a, splat(b)); }
  static V at_least(V a, unsigned char b) { return vcgeq_u8(a, splat(b)); }
  static V below(V a, unsigned char b) { return vcltq_u8(a, splat(b)); }
  template <int n>
  static V before(V prev, V cur) { return vextq_u8(prev, cur, 16 - n); }
  static V subtract_saturated(V a, unsigned char b) { return vqsubq_u8(a, splat(b)); }
  static bool any(V v) { return vmaxvq_u8(v) != 0; }
  static bool any_high(V v) { return vmaxvq_u8(v) >= 0x80; }
  // No movemask: narrowing by four bits keeps a nibble per byte.
  static constexpr unsigned kBitsPerByte = 4;
  static std::uint64_t bits(V v) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(v), 4)), 0);
  }
  static constexpr bool kLookup = true;
  static V table(const unsigned char* entries) { return vld1q_u8(entries); }
  static V lookup(V table, V nibbles) { return vqtbl1q_u8(table, nibbles); }
  static V high_nibbles(V v) { return vshrq_n_u8(v, 4); }
  static V low_nibbles(V v) { return vandq_u8(v, splat(0x0F)); }
  static V nonzero(V v) { return vtstq_u8(v, v); }
};
#endif

// The bit of each of the first `n` bytes in a mask of K::bits.
template <class K>
inline std::uint64_t first_bytes(std::size_t n) {
  const std::size_t used = n * K::kBitsPerByte;
  return used >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << used) - 1;
}

template <class K>
inline std::size_t first(typename K::V flags) {
  return static_cast<std::size_t>(__builtin_ctzll(K::bits(flags))) / K::kBitsPerByte;
}

// Tables by nibble, for the kernels that can look bytes up (AVX2, Advanced
// SIMD). The ASCII bytes with escapes: a bit set in both the entry of the
// high and of the low nibble. Controls (0x00-0x1F); `"` 0x22 and `&` 0x26;
// `<` 0x3C and `>` 0x3E; `\` 0x5C. High nibbles 8 to F give none.
// Bits 4 to 6 mark the escapes of two bytes: \t \n \r (0x09 0x0A 0x0D),
// `"` (0x22) and `\` (0x5C).
alignas(16) inline constexpr unsigned char kAsciiHigh[16] = {0x11, 1, 0x22, 4, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(16) inline constexpr unsigned char kAsciiLow[16] = {1, 1, 0x23, 1, 1, 1, 3, 1, 1, 0x11, 0x11, 1, 0x4D, 0x11, 5, 1};
inline constexpr unsigned char kEscapeClasses = 0x0F;
inline constexpr unsigned char kTwoByteClasses = 0x70;

// The UTF-8 rules for a pair of bytes, as the bits of what may be wrong
// with them, found by the first byte's two nibbles and the second's high
// nibble: a pair is wrong when a bit is set in all three entries.
enum : unsigned char {
  kTooShort = 1 << 0,     // a lead, then no continuation
  kTooLong = 1 << 1,      // ASCII, then a continuation
  kOverlong3 = 1 << 2,    // E0 80..9F
  kTooLarge = 1 << 3,     // F4 90..BF, F5..FF then a continuation
  kSurrogate = 1 << 4,    // ED A0..BF
  kOverlong2 = 1 << 5,    // C0, C1
  kTooLarge1000 = 1 << 6, // F5..FF 80..8F
  kOverlong4 = 1 << 6,    // F0 80..8F
  kTwoContinuations = 1 << 7,  // right only as the third or fourth byte
  kCarry = kTooShort | kTooLong | kTwoContinuations,
};
alignas(16) inline constexpr unsigned char kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) inline constexpr unsigned char kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
    kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
alignas(16) inline constexpr unsigned char kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};

template <class K>
[[gnu::always_inline]] inline typename K::V ascii_classes(typename K::V cur) {
  return K::both(K::lookup(K::table(kAsciiHigh), K::high_nibbles(cur)), K::lookup(K::table(kAsciiLow), K::low_nibbles(cur)));
}

// The ASCII bytes with escapes of their own: controls, `"` and `&` (which
// differ only in bit 2), `<` and `>` (bit 1), and `\`.
template <class K>
[[gnu::always_inline]] inline typename K::V ascii_flags(typename K::V cur) {
  if constexpr (K::kLookup) {
    return K::nonzero(K::both(ascii_classes<K>(cur), K::splat(kEscapeClasses)));
  } else {
    const auto angle = K::eq(K::either(cur, K::splat(0x02)), 0x3E);
    const auto quote_amp = K::eq(K::either(cur, K::splat(0x04)), 0x26);
    return K::either(K::either(K::below(cur, 0x20), K::eq(cur, '\\')), K::either(angle, quote_amp));
  }
}

// The bytes of `cur` at which a UTF-8 sequence turns out invalid, or a line
// separator ends, given the block `prev` before it.
template <class K>
[[gnu::always_inline]] inline typename K::V utf8_flags(typename K::V prev, typename K::V cur) {
  const auto p1 = K::template before<1>(prev, cur);
  const auto p2 = K::template before<2>(prev, cur);
  const auto p3 = K::template before<3>(prev, cur);
  // E2 80 A8 and E2 80 A9.
  const auto separator = K::both(K::eq(K::either(cur, K::splat(0x01)), 0xA9), K::both(K::eq(p2, 0xE2), K::eq(p1, 0x80)));
  if constexpr (K::kLookup) {
    const auto pair = K::both(K::both(K::lookup(K::table(kFirstHigh), K::high_nibbles(p1)),
                                      K::lookup(K::table(kFirstLow), K::low_nibbles(p1))),
                              K::lookup(K::table(kSecondHigh), K::high_nibbles(cur)));
    // A third or fourth byte is due (its high bit): where two continuations
    // follow each other, that is what is right.
    const auto due = K::either(K::subtract_saturated(p2, 0xE0 - 0x80), K::subtract_saturated(p3, 0xF0 - 0x80));
    return K::either(K::nonzero(K::differ(pair, K::both(due, K::splat(0x80)))), separator);
  } else {
    const auto continuation = K::eq(K::both(cur, K::splat(0xC0)), 0x80);
    const auto due = K::either(K::at_least(p1, 0xC0), K::either(K::at_least(p2, 0xE0), K::at_least(p3, 0xF0)));
    auto bad = K::differ(continuation, due);
    // Leads that begin no valid sequence: C0, C1 (overlong) and F5 to FF.
    bad = K::either(bad, K::either(K::eq(K::both(p1, K::splat(0xFE)), 0xC0), K::at_least(p1, 0xF5)));
    // Second bytes out of range: overlong E0 and F0 forms, surrogates after
    // ED, values past U+10FFFF after F4.
    bad = K::either(bad, K::both(K::eq(p1, 0xE0), K::below(cur, 0xA0)));
    bad = K::either(bad, K::both(K::eq(p1, 0xED), K::at_least(cur, 0xA0)));
    bad = K::either(bad, K::both(K::eq(p1, 0xF0), K::below(cur, 0x90)));
    bad = K::either(bad, K::both(K::eq(p1, 0xF4), K::at_least(cur, 0x90)));
    return K::either(bad, separator);
  }
}

// Where the plain bytes before `at` end: at the lead of a sequence that
// `at` cuts, or at `at`. [begin, at) holds no flag and begins a sequence.
[[gnu::always_inline]] inline const unsigned char* last_whole(const unsigned char* begin, const unsigned char* at) {
  const auto behind = static_cast<std::size_t>(at - begin);
  if (behind >= 1 && at[-1] >= 0xC0) return at - 1;
  if (behind >= 2 && at[-2] >= 0xE0) return at - 2;
  if (behind >= 3 && at[-3] >= 0xF0) return at - 3;
  return at;
}

// Copies `kBlocks` whole blocks from `from` to `to`.
template <class K, std::size_t kBlocks>
[[gnu::always_inline]] inline void copy_blocks(char* to, const unsigned char* from) {
  for (std::size_t k = 0; k < kBlocks; ++k) K::store(to + k * K::kWidth, K::load(from + k * K::kWidth));
}

// Writes the `kBlocks` blocks at `in`, already stored whole at `o`, with
// the ASCII escapes whose bits (K::bits) are set, each at the start of an
// item; returns the output position after them. The blocks stay as stored
// up to the first escape; after each escape come the blocks' worth of
// bytes that follow it, overwritten from the next escape on. Loads up to
// `kBlocks` blocks past `in`'s and stores up to that much plus 6 bytes an
// escape past the output's end.
template <class K, std::size_t kBlocks>
[[gnu::always_inline]] inline char* write_escapes(const unsigned char* in, std::uint64_t bits, char* o) {
  constexpr std::uint64_t kByte = (std::uint64_t{1} << K::kBitsPerByte) - 1;
  const unsigned char* plain = in;
  while (bits != 0) {
    const auto at = static_cast<std::size_t>(std::countr_zero(bits)) / K::kBitsPerByte;
    bits &= ~(kByte << (at * K::kBitsPerByte));
    if (plain != in) copy_blocks<K, kBlocks>(o, plain);
    o += in + at - plain;
    const AsciiOutput& entry = kAsciiOutput[in[at]];
    std::memcpy(o, &entry, sizeof entry);
    o += entry.length;
    plain = in + at + 1;
  }
  copy_blocks<K, kBlocks>(o, plain);
  return o + (in + kBlocks * K::kWidth - plain);
}

// The writer's run from `begin`, where an item begins: the bytes it takes
// and the bytes it writes to `out` for them. Plain blocks are copied whole;
// a block with one or two ASCII escapes (a log's line feed, a quote) is
// written with them, since returning to the caller at each line costs more
// than writing it here; more escapes, or any other item that does not pass,
// end the run before them, for the caller's item-by-item loop. A run may
// stop short of the true one by up to a block and three bytes, never go
// past it. Stores whole blocks, but never past `out_end`.
template <class K>
Counted write_run(const unsigned char* const begin, const unsigned char* const end, char* const out,
                  char* const out_end) {
  using V = typename K::V;
  // A block with two escapes writes up to 2 x 5 bytes more than it takes,
  // and each copy between them stores a whole block.
  constexpr std::size_t kRoom = 2 * K::kWidth + 16;
  const unsigned char* in = begin;
  char* o = out;
  // Where the run ends: the bytes between `at` and `in`, either way, pass
  // unchanged (a cut sequence's bytes before `in` are not ASCII), so they
  // stand one for one before or after `o`.
  const auto stop_at = [&](const unsigned char* at) {
    return Counted{static_cast<std::size_t>(at - begin), static_cast<std::size_t>((o - out) + (at - in))};
  };
  // Before `begin` an item ended: as far as due continuations go, ASCII.
  V prev = K::zero();
  bool prev_ascii = true;
  // An escape's copy loads a block from within this one: a block more of
  // input must follow.
  while (static_cast<std::size_t>(end - in) >= 2 * K::kWidth && static_cast<std::size_t>(out_end - o) >= kRoom) {
    const V cur = K::load(in);
    K::store(o, cur);
    const V escapes = ascii_flags<K>(cur);
    const bool ascii = !K::any_high(cur);
    if (!(ascii && prev_ascii)) {
      const V flags = utf8_flags<K>(prev, cur);
      if (K::any(flags)) return stop_at(last_whole(begin, in + first<K>(K::either(flags, escapes))));
    }
    if (K::any(escapes)) {
      // No UTF-8 flag in the block, so each escape begins an item.
      std::uint64_t bits = K::bits(escapes);
      if (__builtin_popcountll(bits) > static_cast<int>(2 * K::kBitsPerByte)) return stop_at(in + first<K>(escapes));
      o = write_escapes<K, 1>(in, bits, o);
    } else {
      o += K::kWidth;
    }
    prev = cur;
    prev_ascii = ascii;
    in += K::kWidth;
  }
  // The last blocks, plain ones only, as far as the room goes.
  while (static_cast<std::size_t>(end - in) >= K::kWidth && static_cast<std::size_t>(out_end - o) >= K::kWidth) {
    const V cur = K::load(in);
    K::store(o, cur);
    V flags = ascii_flags<K>(cur);
    const bool ascii = !K::any_high(cur);
    if (!(ascii && prev_ascii)) flags = K::either(flags, utf8_flags<K>(prev, cur));
    if (K::any(flags)) return stop_at(last_whole(begin, in + first<K>(flags)));
    o += K::kWidth;
    prev = cur;
    prev_ascii = ascii;
    in += K::kWidth;
  }
  return stop_at(last_whole(begin, in));
}

// The writer's run over text that a scan vouches for (every byte above
// 0x7F up to `end` passes), as write_run but judging only ASCII, in chunks
// of 64 bytes (16 on Advanced SIMD, whose masks take four bits a byte). A chunk
// with no escape or one is written without a branch on which: in a log
// about every other chunk holds a line feed, so that branch mispredicts,
// and the stores that stand in for it cost less. A chunk with two escapes
// is written as write_run writes a block; more end the run.
template <class K>
Counted write_known_run(const unsigned char* const begin, const unsigned char* const end, char* const out,
                        char* const out_end) {
  using V = typename K::V;
  constexpr std::size_t kBlocks = 64 / (K::kWidth * K::kBitsPerByte);
  constexpr std::size_t kChunk = kBlocks * K::kWidth;
  // A chunk's bytes, its escape's 8-byte store, and the rest of the chunk
  // stored whole after the escape.
  constexpr std::size_t kRoom = 2 * kChunk + 16;
  const unsigned char* in = begin;
  char* o = out;
  // The rest of a chunk is loaded from up to a chunk and a byte past it.
  while (static_cast<std::size_t>(end - in) >= 2 * kChunk + 1 && static_cast<std::size_t>(out_end - o) >= kRoom) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < kBlocks; ++k) {
      const V cur = K::load(in + k * K::kWidth);
      K::store(o + k * K::kWidth, cur);
      bits |= K::bits(ascii_flags<K>(cur)) << (k * K::kWidth * K::kBitsPerByte);
    }
    if ((bits & (bits - 1)) == 0) [[likely]] {
      // No escape: `at` is the chunk's end, and what is stored there is
      // the next chunk's to overwrite.
      const auto at = static_cast<std::size_t>(std::countr_zero(bits)) / K::kBitsPerByte;
      const std::size_t found = bits != 0;
      const AsciiOutput& entry = kAsciiOutput[in[at] & 0x7F];
      std::memcpy(o + at, &entry, sizeof entry);
      const std::size_t length = found * entry.length;
      copy_blocks<K, kBlocks>(o + at + length, in + at + found);
      o += kChunk + length - found;
      in += kChunk;
      continue;
    }
    if (__builtin_popcountll(bits) > static_cast<int>(2 * K::kBitsPerByte)) {
      const auto at = static_cast<std::size_t>(std::countr_zero(bits)) / K::kBitsPerByte;
      return {static_cast<std::size_t>(in + at - begin), static_cast<std::size_t>(o - out) + at};
    }
    o = write_escapes<K, kBlocks>(in, bits, o);
    in += kChunk;
  }
  // The last blocks, plain ones only, as far as the room goes.
  while (static_cast<std::size_t>(end - in) >= K::kWidth && static_cast<std::size_t>(out_end - o) >= K::kWidth) {
    const V cur = K::load(in);
    K::store(o, cur);
    const V flags = ascii_flags<K>(cur);
    if (K::any(flags)) {
      const std::size_t at = first<K>(flags);
      return {static_cast<std::size_t>(in + at - begin), static_cast<std::size_t>(o - out) + at};
    }
    o += K::kWidth;
    in += K::kWidth;
  }
  // A block edge may cut a sequence.
  const unsigned char* const stop = last_whole(begin, in);
  return {static_cast<std::size_t>(stop - begin), static_cast<std::size_t>((o - out) - (in - stop))};
}

// What the ASCII escapes among the first `n` bytes of `cur` are longer
// than their bytes: 1 for \" \\ \n \r \t, 5 for \u00xx. `flags` are the
// block's ascii_flags; a lookup kernel finds both kinds in its classes.
template <class K>
[[gnu::always_inline]] inline std::size_t escape_growth(typename K::V cur, typename K::V flags, std::size_t n) {
  std::uint64_t all;
  std::uint64_t two;
  if constexpr (K::kLookup) {
    const auto classes = ascii_classes<K>(cur);
    all = K::bits(K::nonzero(K::both(classes, K::splat(kEscapeClasses))));
    two = K::bits(K::nonzero(K::both(classes, K::splat(kTwoByteClasses))));
  } else {
    all = K::bits(flags);
    two = K::bits(K::either(K::either(K::eq(cur, '"'), K::eq(cur, '\\')),
                            K::either(K::eq(cur, '\n'), K::either(K::eq(cur, '\r'), K::eq(cur, '\t')))));
  }
  const std::uint64_t kept = first_bytes<K>(n);
  return static_cast<std::size_t>(5 * __builtin_popcountll(all & kept) - 4 * __builtin_popcountll(two & kept)) /
         K::kBitsPerByte;
}

// As plain_run, for the counter: ASCII escapes do not end the run, they
// add to its escaped size.
template <class K>
Counted count_run(const unsigned char* const begin, const unsigned char* const end) {
  using V = typename K::V;
  const unsigned char* in = begin;
  std::size_t growth = 0;
  V prev = K::zero();
  bool prev_ascii = true;
  while (static_cast<std::size_t>(end - in) >= K::kWidth) {
    const V cur = K::load(in);
    // A lookup kernel has the escapes from two table lookups, which cost
    // less than the branch on them: in a log, line feeds and quotes come
    // every few dozen bytes, and that branch mispredicts. Comparisons on
    // SSE2 cost more, and only blocks with escapes pay them.
    V escapes{};
    if constexpr (!K::kLookup) escapes = ascii_flags<K>(cur);
    const bool ascii = !K::any_high(cur);
    if (!(ascii && prev_ascii)) {
      const V flags = utf8_flags<K>(prev, cur);
      if (K::any(flags)) {
        // The stop may lie in the block before, at the lead of a sequence
        // this one cuts; no byte of that sequence is ASCII.
        const unsigned char* const stop = last_whole(begin, in + first<K>(flags));
        if (stop > in) growth += escape_growth<K>(cur, escapes, static_cast<std::size_t>(stop - in));
        const auto consumed = static_cast<std::size_t>(stop - begin);
        return {consumed, consumed + growth};
      }
    }
    if (K::kLookup || K::any(escapes)) growth += escape_growth<K>(cur, escapes, K::kWidth);
    prev = cur;
    prev_ascii = ascii;
    in += K::kWidth;
  }
  // The bytes a cut sequence gives back are not ASCII: no escapes among them.
  const auto consumed = static_cast<std::size_t>(last_whole(begin, in) - begin);
  return {consumed, consumed + growth};
}

}  // namespace
}  // namespace report::json_kernel
