#include "report/json/json_escape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace report {
namespace {

// The escaper writes straight into a buffer, one chunk of input at a time.
// Each input byte yields at most 6 output bytes (\u00xx, \ufffd). The last
// step of a chunk may store a whole 64-byte block, or copy up to 63 plain
// bytes past the chunk and then write one more escape. Chunks whose worst
// case fits the room take the fast loop; the last few hundred bytes of a
// buffer are filled one escape or character at a time.
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMaxGrowth = 6;
constexpr std::size_t kSlack = 64 + 4 * kMaxGrowth;
constexpr std::size_t kMinChunk = 64;
// Free capacity past the plain-text size that lets a few escapes near the
// end of a text finish without growing the string.
constexpr std::size_t kWorkRoom = 512;
// escape_at stores up to this many bytes, whatever it then keeps.
constexpr std::size_t kMaxStore = 8;

constexpr char kHex[] = "0123456789abcdef";

// Bytes the plain-copy loop stops at: controls, the five ASCII characters with
// escapes of their own, and everything above 0x7F (to be validated as UTF-8).
constexpr std::array<bool, 256> kNeedsWork = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return table;
}();

// Length of the valid UTF-8 sequence that starts at `in`, or 0 when the byte
// there does not begin one (stray continuation, truncated, overlong,
// surrogate, above U+10FFFF).
[[gnu::always_inline]] inline std::size_t utf8_sequence_length(const unsigned char* in, const unsigned char* end) {
  const unsigned char lead = in[0];
  const auto available = static_cast<std::size_t>(end - in);
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && continuation(in[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // E0 80..9F would be overlong
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
    return in[1] >= low && in[1] <= high && continuation(in[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // F0 80..8F would be overlong
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // F4 90.. is above U+10FFFF
    return in[1] >= low && in[1] <= high && continuation(in[2]) && continuation(in[3]) ? 4 : 0;
  }
  return 0;
}

// What each ASCII byte becomes: itself, or its escape. Eight bytes a
// entry, so one fixed-size copy writes any of them.
struct AsciiOutput {
  char bytes[7];
  unsigned char length;
};

constexpr std::array<AsciiOutput, 128> kAsciiOutput = [] {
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
    } else if (kNeedsWork[b]) {
      entry = {{'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]}, 6};
    } else {
      entry = {{static_cast<char>(b)}, 1};
    }
  }
  return table;
}();

// One escape or character of the output: the input bytes it stands for and
// the bytes it is written as.
struct Item {
  std::size_t consumed;
  std::size_t produced;
};

// The one classification of the writer, shared by the counter: what the
// input at `in` becomes. ASCII bytes by the table; a byte that begins no
// valid UTF-8 sequence becomes \ufffd; U+2028 and U+2029 (line ends in
// JavaScript) become \u2028 and \u2029; any other valid sequence stays.
[[gnu::always_inline]] inline Item item_at(const unsigned char* in, const unsigned char* end) {
  const unsigned char b = *in;
  if (b < 0x80) return {1, kAsciiOutput[b].length};
  const std::size_t length = utf8_sequence_length(in, end);
  if (length == 0) return {1, 6};
  if (length == 3 && b == 0xE2 && in[1] == 0x80 && (in[2] == 0xA8 || in[2] == 0xA9)) return {3, 6};
  return {length, length};
}

// Writes the item at `in` (item_at); returns the input position after it.
// Stores up to kMaxStore bytes at `o` and advances it by the item's size.
[[gnu::always_inline]] inline const unsigned char* escape_at(const unsigned char* in, const unsigned char* end, char*& o) {
  const unsigned char b = *in;
  if (b < 0x80) {
    const AsciiOutput& entry = kAsciiOutput[b];
    std::memcpy(o, entry.bytes, sizeof entry.bytes);
    o += entry.length;
    return in + 1;
  }
  const Item item = item_at(in, end);
  if (item.consumed == item.produced) {
    // A fixed-size copy where the input allows it; only `consumed` bytes count.
    std::memcpy(o, in, end - in >= 4 ? 4 : item.consumed);
  } else if (item.consumed == 1) {
    std::memcpy(o, "\\ufffd", 6);
  } else {
    std::memcpy(o, "\\u202", 5);
    o[5] = in[2] == 0xA8 ? '8' : '9';
  }
  o += item.produced;
  return in + item.consumed;
}

#if defined(__SSE2__)
// 0xFF in each of the 16 bytes that needs work. The signed compare with 0x20
// catches both the controls and every byte above 0x7F; "<" and ">" differ
// only in bit 1, and "\"" and "&" only in bit 2.
inline __m128i needs_work_bytes(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C));
  return _mm_or_si128(_mm_or_si128(low, angle), _mm_or_si128(quote_amp, backslash));
}

// A mask with a bit for each of the 16 bytes that needs work.
inline unsigned needs_work_mask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(needs_work_bytes(v)));
}

inline __m128i load16(const unsigned char* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
inline void store16(char* o, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v); }

// Sixty-four input bytes, the unit of the fast loops.
struct Block64 {
  __m128i a, b, c, d;
};

inline Block64 load64(const unsigned char* in) { return {load16(in), load16(in + 16), load16(in + 32), load16(in + 48)}; }

// A mask with a bit for each of the 64 bytes that needs work.
inline std::uint64_t needs_work_mask(const Block64& block) {
  return std::uint64_t{needs_work_mask(block.a)} | std::uint64_t{needs_work_mask(block.b)} << 16 |
         std::uint64_t{needs_work_mask(block.c)} << 32 | std::uint64_t{needs_work_mask(block.d)} << 48;
}

// Moves `in` and `out` (an output position or a count) past the bytes that
// need no work at the start of a block of `size` bytes, given its
// needs-work mask. True when that was the whole block.
template <typename Out>
[[gnu::always_inline]] inline bool skip_plain(const unsigned char*& in, Out& out, std::uint64_t mask, unsigned size) {
  if (mask == 0) {
    in += size;
    out += size;
    return true;
  }
  const auto plain = static_cast<unsigned>(__builtin_ctzll(mask));
  in += plain;
  out += plain;
  return false;
}
#endif

// Escapes input from `in` until at least `chunk_end` into `o`; returns the
// input position reached (a little past `chunk_end`, see kSlack).
const unsigned char* escape_chunk(const unsigned char* in, const unsigned char* chunk_end,
                                  const unsigned char* end, char*& o) {
  // Right after an escape the next one tends to be near: try one 16-byte
  // block before whole 64-byte ones.
  [[maybe_unused]] bool near_escape = false;
  while (in < chunk_end) {
#if defined(__SSE2__)
    // Store a whole block, then keep only the plain bytes before the first
    // one that needs work: a run of plain text costs no branch per byte.
    if (!near_escape && end - in >= 64) {
      const Block64 block = load64(in);
      store16(o, block.a);
      store16(o + 16, block.b);
      store16(o + 32, block.c);
      store16(o + 48, block.d);
      if (skip_plain(in, o, needs_work_mask(block), 64)) continue;
    } else if (chunk_end - in >= 16 && _mm_movemask_epi8(load16(in)) == 0 && needs_work_mask(load16(in)) != 0) {
      // Sixteen ASCII bytes among escapes: one table entry each, without a
      // branch that escapes at random places would mispredict. All sixteen
      // lie inside the chunk, so their worst case is within its room.
      for (int k = 0; k < 16; ++k) {
        const AsciiOutput& entry = kAsciiOutput[in[k]];
        std::memcpy(o, entry.bytes, sizeof entry.bytes);
        o += entry.length;
      }
      in += 16;
      continue;
    } else if (end - in >= 16) {
      const __m128i v = load16(in);
      store16(o, v);
      if (skip_plain(in, o, needs_work_mask(v), 16)) {
        near_escape = false;
        continue;
      }
    } else if (!kNeedsWork[*in]) {
      *o++ = static_cast<char>(*in++);
      continue;
    }
#else
    if (!kNeedsWork[*in]) {
      *o++ = static_cast<char>(*in++);
      continue;
    }
#endif
    in = escape_at(in, end, o);
    // Escapes often come in runs, and so do the bytes of text in other
    // scripts; stay here for them.
    while (in < chunk_end && kNeedsWork[*in]) in = escape_at(in, end, o);
    near_escape = true;
  }
  return in;
}

// Escapes whole items from `in` into [o, o_end) and returns the output
// position reached: at `end`, or before the first item that does not fit.
char* escape_into(const unsigned char*& in, const unsigned char* end, char* o, char* const o_end) {
  while (in != end) {
    const auto room = static_cast<std::size_t>(o_end - o);
    if (room < kSlack + kMaxGrowth * kMinChunk) break;
    const std::size_t chunk = std::min({(room - kSlack) / kMaxGrowth, static_cast<std::size_t>(end - in), kChunk});
    in = escape_chunk(in, in + chunk, end, o);
  }
  while (in != end) {
#if defined(__SSE2__)
    if (o_end - o >= 16 && end - in >= 16) {
      const __m128i v = load16(in);
      if (needs_work_mask(v) == 0) {
        store16(o, v);
        in += 16;
        o += 16;
        continue;
      }
    }
#endif
    const auto room = static_cast<std::size_t>(o_end - o);
    if (room >= kMaxStore) {
      in = escape_at(in, end, o);
      continue;
    }
    if (item_at(in, end).produced > room) break;
    char item[kMaxStore];
    char* stored = item;
    in = escape_at(in, end, stored);
    std::memcpy(o, item, static_cast<std::size_t>(stored - item));
    o += stored - item;
  }
  return o;
}

}  // namespace

std::size_t json_escaped_size(std::string_view text) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  std::size_t size = 0;
  while (in != end) {
#if defined(__SSE2__)
    // A block of ASCII alone costs a table entry per byte that needs work.
    if (end - in >= 64) {
      const Block64 block = load64(in);
      const std::uint64_t work = needs_work_mask(block);
      const auto non_ascii = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(block.a, block.b), _mm_or_si128(block.c, block.d))));
      if (non_ascii == 0) {
        size += 64;
        for (std::uint64_t bits = work; bits != 0; bits &= bits - 1) {
          size += kAsciiOutput[in[__builtin_ctzll(bits)]].length - 1;
        }
        in += 64;
        continue;
      }
      // A byte above 0x7F needs work, so some bit is set.
      const auto plain = static_cast<unsigned>(__builtin_ctzll(work));
      in += plain;
      size += plain;
    } else if (end - in >= 16) {
      if (skip_plain(in, size, needs_work_mask(load16(in)), 16)) continue;
    }
#endif
    // The next block item by item; an ASCII byte costs a table entry and a
    // branch that dense escapes do not make mispredict.
    const unsigned char* const stop = end - in > 16 ? in + 16 : end;
    while (in < stop) {
      if (*in < 0x80) {
        size += kAsciiOutput[*in++].length;
      } else {
        const Item item = item_at(in, end);
        in += item.consumed;
        size += item.produced;
      }
    }
  }
  return size;
}

std::size_t json_escape_cut(std::string_view text, std::size_t at) noexcept {
  const auto continuation = [&text](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // A continuation byte begins an item only as a stray one, which it is
  // behind three others: no sequence is longer than four bytes. Anything
  // else begins one. Either way no sequence before the cut reaches it.
  while (at < text.size() && continuation(at) &&
         !(at >= 3 && continuation(at - 1) && continuation(at - 2) && continuation(at - 3))) {
    ++at;
  }
  return std::min(at, text.size());
}

std::size_t json_escaped_size(std::string_view text, unsigned threads) noexcept {
  // Below this a part costs less to count than a thread to start.
  constexpr std::size_t kMinPart = 4 << 20;
  const std::size_t parts = std::clamp<std::size_t>(text.size() / kMinPart, 1, std::max(threads, 1u));
  if (parts == 1) return json_escaped_size(text);
  std::vector<std::string_view> pieces;
  std::vector<std::size_t> sizes;
  std::size_t from = 0;
  try {
    pieces.reserve(parts);
    sizes.assign(parts, 0);
    for (std::size_t n = 1; n < parts; ++n) {
      const std::size_t cut = json_escape_cut(text, std::max(from, text.size() / parts * n));
      pieces.push_back(text.substr(from, cut - from));
      from = cut;
    }
    pieces.push_back(text.substr(from));
  } catch (const std::exception&) {
    return json_escaped_size(text);
  }
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(pieces.size() - 1);
    for (std::size_t n = 1; n < pieces.size(); ++n) {
      helpers.emplace_back([&sizes, &pieces, n] { sizes[n] = json_escaped_size(pieces[n]); });
    }
  } catch (const std::exception&) {
    // Fewer threads: the parts without one are counted here.
  }
  for (std::size_t n = helpers.size() + 1; n < pieces.size(); ++n) sizes[n] = json_escaped_size(pieces[n]);
  sizes[0] = json_escaped_size(pieces[0]);
  for (std::thread& helper : helpers) helper.join();
  std::size_t size = 0;
  for (std::size_t part : sizes) size += part;
  return size;
}

JsonStringStream::JsonStringStream(std::string_view text) noexcept
    : in_(reinterpret_cast<const unsigned char*>(text.data())), end_(in_ + text.size()) {}

std::size_t JsonStringStream::read(char* out, std::size_t room) noexcept {
  char* o = out;
  char* const o_end = out + room;
  const std::size_t carried = std::min<std::size_t>(carry_end_ - carry_begin_, room);
  std::memcpy(o, carry_ + carry_begin_, carried);
  carry_begin_ = static_cast<unsigned char>(carry_begin_ + carried);
  o += carried;
  if (carry_begin_ != carry_end_) return carried;

  o = escape_into(in_, end_, o, o_end);
  if (in_ != end_ && o != o_end) {
    // The next item does not fit whole: as much of it as fits, the rest later.
    char* stored = carry_;
    in_ = escape_at(in_, end_, stored);
    carry_end_ = static_cast<unsigned char>(stored - carry_);
    carry_begin_ = static_cast<unsigned char>(std::min<std::size_t>(carry_end_, static_cast<std::size_t>(o_end - o)));
    std::memcpy(o, carry_, carry_begin_);
    o += carry_begin_;
  }
  return static_cast<std::size_t>(o - out);
}

void append_json_string(std::string& out, std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  // Plain text needs its length plus the quotes. Asking for no more than
  // that (and a little room to work in) keeps a caller's exact reservation
  // for a huge text from being doubled.
  out.reserve(out.size() + text.size() + 2 + kWorkRoom);
  out.push_back('"');
  while (in != end) {
    const std::size_t start = out.size();
    // Room for the next item at least; a request past the capacity grows
    // the string geometrically.
    if (out.capacity() - start < kMaxStore) out.reserve(start + static_cast<std::size_t>(end - in) + kWorkRoom);
    out.resize_and_overwrite(out.capacity(), [&](char* buffer, std::size_t size) {
      return static_cast<std::size_t>(escape_into(in, end, buffer + start, buffer + size) - buffer);
    });
  }
  out.push_back('"');
}

}  // namespace report
