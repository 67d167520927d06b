#include "report/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace report {
namespace {

// The escaper writes straight into the string's buffer, one chunk of input at
// a time. Each input byte yields at most 6 output bytes (\u00xx, \ufffd). The
// last step of a chunk may store a whole 64-byte block, or copy up to 63
// plain bytes past the chunk and then write one more escape.
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMaxGrowth = 6;
constexpr std::size_t kSlack = 64 + 4 * kMaxGrowth;
constexpr std::size_t kMinChunk = 64;
// Free capacity past the plain-text size that lets the shrinking chunks at
// the end of a plain text finish without growing the string.
constexpr std::size_t kWorkRoom = kSlack + (kMaxGrowth - 1) * kMinChunk + 64;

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
inline std::size_t utf8_sequence_length(const unsigned char* in, const unsigned char* end) {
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

// Writes the escape or the validated character for the byte at `in`;
// returns the input position after it. Writes up to 8 bytes at `o`.
inline const unsigned char* escape_at(const unsigned char* in, const unsigned char* end, char*& o) {
  const unsigned char b = *in;
  if (b < 0x80) {
    const AsciiOutput& entry = kAsciiOutput[b];
    std::memcpy(o, entry.bytes, sizeof entry.bytes);
    o += entry.length;
    return in + 1;
  }
  const std::size_t length = utf8_sequence_length(in, end);
  if (length == 0) {
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    return in + 1;
  }
  // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
  if (length == 3 && b == 0xE2 && in[1] == 0x80 && (in[2] == 0xA8 || in[2] == 0xA9)) {
    std::memcpy(o, "\\u202", 5);
    o[5] = in[2] == 0xA8 ? '8' : '9';
    o += 6;
    return in + 3;
  }
  // A fixed-size copy where the input allows it; only `length` bytes count.
  std::memcpy(o, in, end - in >= 4 ? 4 : length);
  o += length;
  return in + length;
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

// The text whose pages append_json_string releases (ReleaseEscapedText).
struct ReleaseTarget {
  const char* data = nullptr;
  std::size_t size = 0;
  bool consumed = false;
};
thread_local ReleaseTarget release_target;

// Released in whole steps of the huge page size, so a text backed by huge
// pages loses whole pages, and with few system calls.
constexpr std::uintptr_t kReleaseStep = 2 << 20;

// Gives back the pages that lie wholly in [*from, upto) and below the last
// step boundary at or before upto; advances *from past them.
void release_pages(std::uintptr_t& from, std::uintptr_t upto) {
  const std::uintptr_t page = 4096;
  const std::uintptr_t begin = (from + page - 1) & ~(page - 1);
  const std::uintptr_t end = upto & ~(kReleaseStep - 1);
  if (end <= begin || end - begin < kReleaseStep) return;
  // Advice only: where the system declines, the pages simply stay.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  from = end;
}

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

[[nodiscard]] std::string_view non_finite_name(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "+Inf" : "-Inf";
}

}  // namespace

ReleaseEscapedText::ReleaseEscapedText(std::string_view text) {
  release_target = {.data = text.data(), .size = text.size(), .consumed = false};
}

ReleaseEscapedText::~ReleaseEscapedText() { release_target = {}; }

bool ReleaseEscapedText::consumed() const { return release_target.consumed; }

std::size_t json_string_size_bound(std::string_view text) {
  // Each byte that needs work becomes at most kMaxGrowth bytes: an escape,
  // or its share of a character that is copied or replaced.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  std::size_t work = 0;
#if defined(__SSE2__)
  // Per-byte counters in a vector, summed before any of them can overflow.
  while (end - in >= 16) {
    __m128i counts = _mm_setzero_si128();
    for (int block = 0; block < 255 && end - in >= 16; ++block, in += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      counts = _mm_sub_epi8(counts, needs_work_bytes(v));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    work += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
            static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; in != end; ++in) work += kNeedsWork[*in] ? 1 : 0;
  return text.size() + (kMaxGrowth - 1) * work + 2;
}

void append_json_string(std::string& out, std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  const bool release = !release_target.consumed && release_target.size > 0 &&
                       release_target.data == text.data() && release_target.size == text.size();
  if (release) release_target.consumed = true;
  auto released = reinterpret_cast<std::uintptr_t>(text.data());
  // Plain text needs its length plus the quotes. Asking for no more than
  // that (and a little room to work in) keeps a caller's exact reservation
  // for a huge text from being doubled.
  out.reserve(out.size() + text.size() + 2 + kWorkRoom);
  out.push_back('"');
  while (in != end) {
    const std::size_t start = out.size();
    const std::size_t room = out.capacity() - start;
    const auto remaining = static_cast<std::size_t>(end - in);
    // As much input as the free capacity can take in the worst case; where
    // that is too little, the request below grows the string geometrically.
    std::size_t chunk = room > kSlack ? (room - kSlack) / kMaxGrowth : 0;
    chunk = std::max(std::min({chunk, remaining, kChunk}), std::min(remaining, kMinChunk));
    out.resize_and_overwrite(start + kMaxGrowth * chunk + kSlack, [&](char* buffer, std::size_t) {
      char* o = buffer + start;
      in = escape_chunk(in, in + chunk, end, o);
      return static_cast<std::size_t>(o - buffer);
    });
    // Only bytes behind the read position: the escaper looks ahead of it.
    if (release) release_pages(released, reinterpret_cast<std::uintptr_t>(in));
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
