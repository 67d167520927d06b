#include "report/json/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <variant>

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
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 48), d);
      const std::uint64_t mask = std::uint64_t{needs_work_mask(a)} |
                                 std::uint64_t{needs_work_mask(b)} << 16 |
                                 std::uint64_t{needs_work_mask(c)} << 32 |
                                 std::uint64_t{needs_work_mask(d)} << 48;
      if (mask == 0) {
        in += 64;
        o += 64;
        continue;
      }
      const auto plain = static_cast<unsigned>(__builtin_ctzll(mask));
      in += plain;
      o += plain;
    } else if (chunk_end - in >= 16 &&
               _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))) == 0 &&
               needs_work_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))) != 0) {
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
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const unsigned mask = needs_work_mask(v);
      if (mask == 0) {
        in += 16;
        o += 16;
        near_escape = false;
        continue;
      }
      const auto plain = static_cast<unsigned>(__builtin_ctz(mask));
      in += plain;
      o += plain;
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
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      if (needs_work_mask(v) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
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

[[nodiscard]] std::string_view non_finite_name(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "+Inf" : "-Inf";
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
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
      const std::uint64_t work = std::uint64_t{needs_work_mask(a)} | std::uint64_t{needs_work_mask(b)} << 16 |
                                 std::uint64_t{needs_work_mask(c)} << 32 | std::uint64_t{needs_work_mask(d)} << 48;
      const auto non_ascii = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))));
      if (non_ascii == 0) {
        size += 64;
        for (std::uint64_t bits = work; bits != 0; bits &= bits - 1) {
          size += kAsciiOutput[in[__builtin_ctzll(bits)]].length - 1;
        }
        in += 64;
        continue;
      }
      const auto plain = static_cast<unsigned>(__builtin_ctzll(work));
      in += plain;
      size += plain;
    } else if (end - in >= 16) {
      const unsigned mask = needs_work_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
      if (mask == 0) {
        in += 16;
        size += 16;
        continue;
      }
      const auto plain = static_cast<unsigned>(__builtin_ctz(mask));
      in += plain;
      size += plain;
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

std::expected<void, Error> append_json_number(std::string& out, double number) {
  if (!std::isfinite(number)) {
    return std::unexpected(Error("json: unsupported value: " + std::string(non_finite_name(number))));
  }
  // The shortest round-trip digits, as d[.ddd]e±XX, then laid out anew.
  char scientific[32];
  const std::to_chars_result result =
      std::to_chars(scientific, scientific + sizeof scientific, number, std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(result.ptr - scientific));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(number);
  const auto count = static_cast<int>(digits.size());
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    if (exponent >= count - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    } else if (exponent >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return {};
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude_exponent = exponent < 0 ? -exponent : exponent;
  if (exponent > 0 && magnitude_exponent < 10) out.push_back('0');
  char exponent_digits[8];
  const std::to_chars_result written =
      std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, magnitude_exponent);
  out.append(exponent_digits, written.ptr);
  return {};
}

void JsonWriter::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  assert(!levels_.back().is_object && "a value inside an object needs a key first");
  if (levels_.back().has_member) out_.push_back(',');
  levels_.back().has_member = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({true, false});
}

void JsonWriter::end_object() {
  assert(!levels_.empty() && levels_.back().is_object && !after_key_);
  levels_.pop_back();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, false});
}

void JsonWriter::end_array() {
  assert(!levels_.empty() && !levels_.back().is_object);
  levels_.pop_back();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().is_object && !after_key_);
  if (levels_.back().has_member) out_.push_back(',');
  levels_.back().has_member = true;
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

std::size_t JsonWriter::string_placeholder() {
  before_value();
  out_ += "\"\"";
  return out_.size() - 1;
}

void JsonWriter::integer(std::int64_t number) {
  before_value();
  char digits[24];
  const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, result.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t number) {
  before_value();
  char digits[24];
  const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, result.ptr);
}

void JsonWriter::number(double number) {
  before_value();
  std::expected<void, Error> written = append_json_number(out_, number);
  if (!written) {
    // Keeps the document well formed; the caller discards it anyway.
    out_ += "null";
    fail(std::move(written.error()));
  }
}

void JsonWriter::boolean(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::time(const TimePoint& time) {
  before_value();
  out_.push_back('"');
  std::expected<void, Error> written = append_rfc3339(out_, time);
  if (!written) fail(std::move(written.error()));
  out_.push_back('"');
}

void JsonWriter::value(const Value& value) {
  std::visit(
      [this](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<Held, std::string>) {
          string(held);
        } else if constexpr (std::is_same_v<Held, std::int64_t>) {
          integer(held);
        } else if constexpr (std::is_same_v<Held, double>) {
          number(held);
        } else if constexpr (std::is_same_v<Held, bool>) {
          boolean(held);
        } else if constexpr (std::is_same_v<Held, ValueList>) {
          begin_array();
          for (const Value& item : held) this->value(item);
          end_array();
        } else {
          static_assert(std::is_same_v<Held, ValueMap>);
          begin_object();
          for (const auto& [name, item] : held) {
            key(name);
            this->value(item);
          }
          end_object();
        }
      },
      value.data);
}

}  // namespace report
