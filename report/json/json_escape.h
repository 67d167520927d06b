// JSON string escaping with the client's exact byte rules: \" \\ \n \r \t,
// other bytes below 0x20 and "<", ">", "&" as \u00xx (lower case hex),
// U+2028 and U+2029 as \u2028 and \u2029, and every byte that does not begin
// a valid UTF-8 sequence as one \ufffd. One classification decides every
// byte, so the writer, the counter and the stream cannot disagree; a vector
// kernel passes plain ASCII and valid UTF-8 in bulk (plain_run.h).
//
//   std::string out;
//   append_json_string(out, "caf\xe9 <b>");     // "caf\ufffd \u003cb\u003e"
//   json_escaped_size("caf\xe9 <b>");           // 23: its size, quotes not included
//
//   JsonStringStream stream(message);           // the same bytes, in pieces
//   JsonStringStream faster(message, scan_json_string(message));
//   while (std::size_t n = stream.read(buffer, sizeof buffer)) send(buffer, n);
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace report {

// Appends `text` as a JSON string, quotes included, in one pass. Plain text
// stays within a reservation of its size plus half a KiB; escapes grow `out`
// geometrically.
void append_json_string(std::string& out, std::string_view text);

// The exact number of bytes that `text` takes escaped, quotes not included:
// append_json_string appends this plus 2.
std::size_t json_escaped_size(std::string_view text) noexcept;

// What the count learns of a text on its way: the escaped size, and where
// its multi-byte items that do not pass stand. A stream of the same text
// takes the stretches between them as read and judges only ASCII there,
// which is most of the writer's work on text in other scripts.
class JsonStringScan {
 public:
  std::size_t escaped_size() const noexcept { return escaped_size_; }

 private:
  friend JsonStringScan scan_json_string(std::string_view text) noexcept;
  friend class JsonStringStream;
  // Where the first multi-byte items that do not pass unchanged begin (an
  // invalid byte, U+2028, U+2029), as offsets in order. Between them, and
  // after the last unless the table is full, every byte above 0x7F belongs
  // to a valid sequence that passes.
  struct ReplacedItems {
    static constexpr std::size_t kCapacity = 16;
    std::array<std::size_t, kCapacity> at{};
    std::size_t count = 0;
  };
  const char* text_ = nullptr;  // the text scanned, so another is never taken for it
  std::size_t text_size_ = 0;
  std::size_t escaped_size_ = 0;
  ReplacedItems replaced_;
};

JsonStringScan scan_json_string(std::string_view text) noexcept;

// How the escaper finds the bytes that pass unchanged: one item at a time,
// on the vectors every CPU of the target has (SSE2 on x86-64, Advanced SIMD
// on arm64), or on wider ones that only some CPUs have (AVX2). Every kernel
// gives the same bytes; the widest one the CPU has is used unless a test or
// benchmark chooses another.
enum class EscapeKernel { kScalar, kVector, kWide };

// Uses `kernel` from now on, on every thread. False, and no change, when
// this build or CPU lacks it (kVector without a vector unit is the scalar
// kernel, and is refused).
bool use_escape_kernel(EscapeKernel kernel) noexcept;
EscapeKernel escape_kernel() noexcept;

// The escaped bytes of a text (quotes not included) in pieces of whatever
// size the reader asks for, from the first byte to the last: together they
// are exactly what append_json_string writes between the quotes. A piece may
// end inside an escape or a character; the rest of it begins the next piece.
// Never allocates. The text must outlive the stream.
class JsonStringStream {
 public:
  explicit JsonStringStream(std::string_view text = {}) noexcept;
  // The same bytes, faster where `scan` vouches for the text; a scan of
  // another text (another place or size) vouches for nothing.
  JsonStringStream(std::string_view text, const JsonStringScan& scan) noexcept;

  // Writes the next escaped bytes into `out`, at most `room` of them, and
  // returns their count: fewer than `room` only at the end, 0 once all are
  // written.
  std::size_t read(char* out, std::size_t room) noexcept;

 private:
  // Where the stretch of text that `at` stands in ends, if a scan vouches
  // for it; `at` itself if not.
  const unsigned char* vouched_end(const unsigned char* at) noexcept;

  const unsigned char* begin_;
  const unsigned char* in_;
  const unsigned char* end_;
  bool vouched_ = false;
  JsonStringScan::ReplacedItems replaced_;
  std::size_t next_replaced_ = 0;  // the first of replaced_ that may lie at or after in_
  // The bytes of an escape or character that the last piece had no room for.
  char carry_[8] = {};
  unsigned char carry_begin_ = 0;
  unsigned char carry_end_ = 0;
};

}  // namespace report
