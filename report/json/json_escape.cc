#include "report/json/json_escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "report/json/plain_run.h"

namespace report {
namespace {

// Each input byte yields at most 6 output bytes (\u00xx, \ufffd).
constexpr std::size_t kMaxGrowth = 6;
// Free capacity past the plain-text size that lets a few escapes near the
// end of a text finish without growing the string.
constexpr std::size_t kWorkRoom = 512;
// escape_at stores up to this many bytes, whatever it then keeps.
constexpr std::size_t kMaxStore = 8;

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

using json_kernel::AsciiOutput;
using json_kernel::kAsciiOutput;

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
    std::memcpy(o, &entry, sizeof entry);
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

// The kernels of plain_run.h: how many bytes from `in`, where an item
// begins, the counter takes at once and what they count escaped; and what
// the writer takes and writes to `out`, judging every byte or, where a scan
// vouches for the bytes above 0x7F, only the ASCII ones.
using json_kernel::Counted;
struct Kernel {
  using Write = Counted (*)(const unsigned char* in, const unsigned char* end, char* out, char* out_end) noexcept;
  Counted (*count)(const unsigned char* in, const unsigned char* end) noexcept;
  Write write;
  Write write_known;
};

// One item at a time: an item passes when its output is its input.
std::size_t plain_run_scalar(const unsigned char* const begin, const unsigned char* const end) noexcept {
  const unsigned char* in = begin;
  while (in != end) {
    const Item item = item_at(in, end);
    if (item.consumed != item.produced) break;
    in += item.consumed;
  }
  return static_cast<std::size_t>(in - begin);
}

Counted count_run_scalar(const unsigned char* begin, const unsigned char* end) noexcept {
  const std::size_t plain = plain_run_scalar(begin, end);
  return {plain, plain};
}

Counted write_run_scalar(const unsigned char* begin, const unsigned char* end, char* out, char* out_end) noexcept {
  const auto room = static_cast<std::size_t>(out_end - out);
  const std::size_t plain = plain_run_scalar(begin, begin + std::min(static_cast<std::size_t>(end - begin), room));
  std::memcpy(out, begin, plain);
  return {plain, plain};
}

#if defined(__SSE2__)
using Baseline = json_kernel::Sse2;
#elif defined(__ARM_NEON) && defined(__aarch64__)
using Baseline = json_kernel::Neon;
#endif

#if defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))
constexpr bool kHaveVector = true;
Counted count_run_vector(const unsigned char* begin, const unsigned char* end) noexcept {
  return json_kernel::count_run<Baseline>(begin, end);
}
Counted write_run_vector(const unsigned char* begin, const unsigned char* end, char* out, char* out_end) noexcept {
  return json_kernel::write_run<Baseline>(begin, end, out, out_end);
}
Counted write_known_run_vector(const unsigned char* begin, const unsigned char* end, char* out,
                               char* out_end) noexcept {
  return json_kernel::write_known_run<Baseline>(begin, end, out, out_end);
}
#else
constexpr bool kHaveVector = false;
constexpr auto count_run_vector = count_run_scalar;
constexpr auto write_run_vector = write_run_scalar;
constexpr auto write_known_run_vector = write_run_scalar;
#endif

// The scalar kernel judges every byte, vouched for or not: it is the model
// the others are held to.
constexpr Kernel kScalarKernel{count_run_scalar, write_run_scalar, write_run_scalar};
constexpr Kernel kVectorKernel{count_run_vector, write_run_vector, write_known_run_vector};
#if defined(LOGREPORT_AVX2_KERNEL)
constexpr Kernel kWideKernel{json_kernel::count_run_avx2, json_kernel::write_run_avx2,
                             json_kernel::write_known_run_avx2};
#endif

// The kernel's functions, or null where this build or this processor has
// none of that kind.
const Kernel* available_kernel(EscapeKernel kernel) noexcept {
  switch (kernel) {
    case EscapeKernel::kScalar:
      return &kScalarKernel;
    case EscapeKernel::kVector:
      return kHaveVector ? &kVectorKernel : nullptr;
    case EscapeKernel::kWide:
#if defined(LOGREPORT_AVX2_KERNEL)
      return __builtin_cpu_supports("avx2") ? &kWideKernel : nullptr;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

bool have_kernel(EscapeKernel kernel) noexcept { return available_kernel(kernel) != nullptr; }

// Found once: a constant of the machine, not a setting.
EscapeKernel widest_kernel() noexcept {
  static const EscapeKernel widest = [] {
    for (EscapeKernel kernel : {EscapeKernel::kWide, EscapeKernel::kVector}) {
      if (have_kernel(kernel)) return kernel;
    }
    return EscapeKernel::kScalar;
  }();
  return widest;
}

// The functions of the escaper's kernel: only one this build and processor
// have is ever named by a JsonEscaper.
const Kernel& functions_of(JsonEscaper escaper) noexcept { return *available_kernel(escaper.kernel()); }

// A run shorter than this says escapes stand close together: the next
// this many bytes go item by item, which costs less than a kernel call per
// escape.
constexpr std::size_t kDense = 16;
// Room for kDense items from where they begin: each item of up to four
// bytes gives up to six, and a store may write kMaxStore.
constexpr std::size_t kDenseRoom = (kDense + 3) * kMaxGrowth + kMaxStore;

inline bool plain_ascii(unsigned char b) { return b < 0x80 && kAsciiOutput[b].length == 1; }

// kDense ASCII bytes at `in`, which go by the table.
inline bool dense_ascii(const unsigned char* in) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, in, 8);
  std::memcpy(&b, in + 8, 8);
  return ((a | b) & 0x8080808080808080u) == 0;
}

// Escapes whole items from `in` into [o, o_end) and returns the output
// position reached: at `end`, or before the first item that does not fit.
// Plain bytes go in bulk, never past the room; each escape stores up to
// kMaxStore bytes where that much room is left. `vouched_end(at)` tells
// up to where a scan has found that every byte above 0x7F from `at` passes
// (`at` itself where it has not).
template <class VouchedEnd>
char* escape_into(const Kernel& kernel, const unsigned char*& in, const unsigned char* end, VouchedEnd vouched_end,
                  char* o, char* const o_end) {
  while (in != end) {
    const unsigned char* const known_end = vouched_end(in);
    const Counted run = in < known_end ? kernel.write_known(in, known_end, o, o_end) : kernel.write(in, end, o, o_end);
    in += run.consumed;
    o += run.produced;
    if (in == end) break;
    if (run.consumed < kDense) {
      // Escapes close together: kDense bytes at a time item by item, ASCII
      // from the table without a branch on each byte that would
      // mispredict, for as long as escapes keep coming.
      bool grew = true;
      while (grew && static_cast<std::size_t>(end - in) >= kDense + 3 &&
             static_cast<std::size_t>(o_end - o) >= kDenseRoom) {
        const unsigned char* const from = in;
        char* const written = o;
        if (dense_ascii(in)) {
          for (std::size_t k = 0; k < kDense; ++k) {
            // The whole entry in one store: its length byte lands past the
            // escape, where the next item is written.
            const AsciiOutput& entry = kAsciiOutput[in[k]];
            std::memcpy(o, &entry, sizeof entry);
            o += entry.length;
          }
          in += kDense;
        } else {
          for (const unsigned char* const stop = in + kDense; in < stop;) in = escape_at(in, end, o);
        }
        grew = o - written != in - from;
      }
      if (in == end) break;
      if (!grew) continue;
    }
    // Escapes come in runs, and text in other scripts around them: items
    // one by one up to the next plain ASCII byte, where a run may begin, or
    // the next character that the scan vouches for.
    do {
      const auto room = static_cast<std::size_t>(o_end - o);
      if (room >= kMaxStore) {
        in = escape_at(in, end, o);
        continue;
      }
      if (item_at(in, end).produced > room) return o;
      char item[kMaxStore];
      char* stored = item;
      in = escape_at(in, end, stored);
      std::memcpy(o, item, static_cast<std::size_t>(stored - item));
      o += stored - item;
    } while (in != end && !plain_ascii(*in) && !(in < known_end && *in >= 0x80));
  }
  return o;
}

}  // namespace

JsonEscaper::JsonEscaper() noexcept : kernel_(widest_kernel()) {}

std::optional<JsonEscaper> JsonEscaper::of(EscapeKernel kernel) noexcept {
  if (!have_kernel(kernel)) return std::nullopt;
  return JsonEscaper(kernel);
}

std::size_t json_escaped_size(std::string_view text, JsonEscaper escaper) noexcept {
  return JsonStringScan::of(text, escaper).escaped_size();
}

JsonStringScan JsonStringScan::of(std::string_view text, JsonEscaper escaper) noexcept {
  const Kernel& kernel = functions_of(escaper);
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* in = begin;
  const auto* const end = in + text.size();
  JsonStringScan scan;
  JsonStringScan::ReplacedItems& replaced = scan.replaced_;
  std::size_t size = 0;
  while (in != end) {
    const Counted run = kernel.count(in, end);
    in += run.consumed;
    size += run.produced;
    if (in == end) break;
    if (run.consumed < kDense && static_cast<std::size_t>(end - in) >= kDense && dense_ascii(in)) {
      for (std::size_t k = 0; k < kDense; ++k) size += kAsciiOutput[in[k]].length;
      in += kDense;
      continue;
    }
    do {
      const Item item = item_at(in, end);
      if (*in >= 0x80 && item.consumed != item.produced && replaced.count < replaced.kCapacity) {
        replaced.at[replaced.count++] = static_cast<std::size_t>(in - begin);
      }
      in += item.consumed;
      size += item.produced;
    } while (in != end && !plain_ascii(*in));
  }
  scan.escaped_size_ = size;
  return scan;
}

JsonStringStream::JsonStringStream(std::string_view text, JsonEscaper escaper) noexcept
    : escaper_(escaper),
      begin_(reinterpret_cast<const unsigned char*>(text.data())),
      in_(begin_),
      end_(begin_ + text.size()) {}

JsonStringStream::JsonStringStream(const JsonText& text, JsonEscaper escaper) noexcept
    : JsonStringStream(text.text_, escaper) {
  vouched_ = true;
  replaced_ = text.scan_.replaced_;
}

const unsigned char* JsonStringStream::vouched_end(const unsigned char* at) noexcept {
  if (!vouched_) return at;
  // An item that does not pass is written item by item, so a stretch
  // begins after it: the items behind `at` are done with.
  const auto offset = static_cast<std::size_t>(at - begin_);
  while (next_replaced_ < replaced_.count && replaced_.at[next_replaced_] < offset) ++next_replaced_;
  if (next_replaced_ < replaced_.count) return begin_ + replaced_.at[next_replaced_];
  // Past the last item of a full table, nothing is known.
  return replaced_.count == replaced_.kCapacity ? at : end_;
}

std::size_t JsonStringStream::read(char* out, std::size_t room) noexcept {
  char* o = out;
  char* const o_end = out + room;
  const std::size_t carried = std::min<std::size_t>(carry_end_ - carry_begin_, room);
  std::memcpy(o, carry_ + carry_begin_, carried);
  carry_begin_ = static_cast<unsigned char>(carry_begin_ + carried);
  o += carried;
  if (carry_begin_ != carry_end_) return carried;

  o = escape_into(functions_of(escaper_), in_, end_, [this](const unsigned char* at) { return vouched_end(at); }, o,
                  o_end);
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

void append_json_string(std::string& out, std::string_view text, JsonEscaper escaper) {
  const Kernel& kernel = functions_of(escaper);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  // Plain text needs its length plus the quotes. Asking for no more than
  // that (and a little room to work in) keeps a caller's exact reservation
  // for a huge text from being doubled.
  out.reserve(out.size() + text.size() + 2 + kWorkRoom);
  out.push_back('"');
  // One pass, no scan: nothing is vouched for.
  const auto unscanned = [](const unsigned char* at) { return at; };
  while (in != end) {
    const std::size_t start = out.size();
    // Room for the next item at least; a request past the capacity grows
    // the string geometrically.
    if (out.capacity() - start < kMaxStore) out.reserve(start + static_cast<std::size_t>(end - in) + kWorkRoom);
    out.resize_and_overwrite(out.capacity(), [&](char* buffer, std::size_t size) {
      return static_cast<std::size_t>(escape_into(kernel, in, end, unscanned, buffer + start, buffer + size) - buffer);
    });
  }
  out.push_back('"');
}

}  // namespace report
