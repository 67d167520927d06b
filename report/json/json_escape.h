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
//   while (std::size_t n = stream.read(buffer, sizeof buffer)) send(buffer, n);
//
//   const JsonText text(std::move(message));    // owns the text, scanned once
//   JsonStringStream faster(text);              // the same bytes, faster
//
// Each of these runs on the widest kernel the CPU has, or on the one a
// JsonEscaper names (a test's or a benchmark's):
//
//   if (const auto scalar = JsonEscaper::of(EscapeKernel::kScalar)) append_json_string(out, text, *scalar);
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace report {

// How the escaper finds the bytes that pass unchanged: one item at a time,
// on the vectors every CPU of the target has (SSE2 on x86-64, Advanced SIMD
// on arm64), or on wider ones that only some CPUs have (AVX2). Every kernel
// gives the same bytes.
enum class EscapeKernel { kScalar, kVector, kWide };

// A kernel that this build and CPU have, as the functions below take it:
// a value each call is given, so that no caller's choice reaches another's.
class JsonEscaper {
 public:
  // The widest kernel the CPU has, found once.
  JsonEscaper() noexcept;
  // `kernel`, or nothing where this build or CPU lacks it (kVector without
  // a vector unit would be the scalar kernel, and is refused).
  static std::optional<JsonEscaper> of(EscapeKernel kernel) noexcept;

  EscapeKernel kernel() const noexcept { return kernel_; }

 private:
  explicit JsonEscaper(EscapeKernel kernel) noexcept : kernel_(kernel) {}
  EscapeKernel kernel_;
};

// Appends `text` as a JSON string, quotes included, in one pass. Plain text
// stays within a reservation of its size plus half a KiB; escapes grow `out`
// geometrically.
void append_json_string(std::string& out, std::string_view text, JsonEscaper escaper = {});

// The exact number of bytes that `text` takes escaped, quotes not included:
// append_json_string appends this plus 2.
std::size_t json_escaped_size(std::string_view text, JsonEscaper escaper = {}) noexcept;

// What the count learns of a text on its way: the escaped size, and where
// its multi-byte items that do not pass stand. A stream of the same text
// takes the stretches between them as read and judges only ASCII there,
// which is most of the writer's work on text in other scripts. A stream
// takes a scan only as part of a JsonText, together with the text it was
// made of, so a scan is never taken for the scan of another text.
class JsonStringScan {
 public:
  std::size_t escaped_size() const noexcept { return escaped_size_; }

 private:
  friend class JsonText;
  friend class JsonStringStream;
  friend std::size_t json_escaped_size(std::string_view text, JsonEscaper escaper) noexcept;
  // Where the first multi-byte items that do not pass unchanged begin (an
  // invalid byte, U+2028, U+2029), as offsets in order. Between them, and
  // after the last unless the table is full, every byte above 0x7F belongs
  // to a valid sequence that passes.
  struct ReplacedItems {
    static constexpr std::size_t kCapacity = 16;
    std::array<std::size_t, kCapacity> at{};
    std::size_t count = 0;
  };

  // Of the empty text.
  JsonStringScan() noexcept = default;
  static JsonStringScan of(std::string_view text, JsonEscaper escaper) noexcept;

  std::size_t escaped_size_ = 0;
  ReplacedItems replaced_;
};

// A text and its scan as one value: made from a string, which it scans once,
// and never changed afterwards. There is no mutable access to the text, so
// the scan cannot go stale: the only change is to replace the whole value,
// which brings the scan of the new text. A move takes both along and leaves
// the empty text behind (with its scan); a copy is refused, as the text may
// be a whole log. The scan holds offsets, not addresses, so it vouches for
// the text wherever a move puts its bytes (a short text's bytes move with
// the object).
class JsonText {
 public:
  JsonText() noexcept = default;
  explicit JsonText(std::string text, JsonEscaper escaper = {}) noexcept
      : text_(std::move(text)), scan_(JsonStringScan::of(text_, escaper)) {}
  JsonText(JsonText&& other) noexcept
      : text_(std::exchange(other.text_, {})), scan_(std::exchange(other.scan_, {})) {}
  JsonText& operator=(JsonText&& other) noexcept {
    text_ = std::exchange(other.text_, {});
    scan_ = std::exchange(other.scan_, {});
    return *this;
  }
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  std::string_view text() const noexcept { return text_; }
  // The exact number of bytes the text takes escaped, quotes not included.
  std::size_t escaped_size() const noexcept { return scan_.escaped_size(); }

 private:
  friend class JsonStringStream;
  std::string text_;
  JsonStringScan scan_;
};

// The escaped bytes of a text (quotes not included) in pieces of whatever
// size the reader asks for, from the first byte to the last: together they
// are exactly what append_json_string writes between the quotes. A piece may
// end inside an escape or a character; the rest of it begins the next piece.
// Never allocates. The text must outlive the stream and stay where it is
// while the stream reads it.
class JsonStringStream {
 public:
  explicit JsonStringStream(std::string_view text = {}, JsonEscaper escaper = {}) noexcept;
  // The same bytes, faster: the text's scan vouches for it.
  explicit JsonStringStream(const JsonText& text, JsonEscaper escaper = {}) noexcept;

  // Whether a scan vouches for the text, the fast path on text in other
  // scripts; the bytes are the same either way.
  bool vouched() const noexcept { return vouched_; }

  // Writes the next escaped bytes into `out`, at most `room` of them, and
  // returns their count: fewer than `room` only at the end, 0 once all are
  // written.
  std::size_t read(char* out, std::size_t room) noexcept;

 private:
  // Where the stretch of text that `at` stands in ends, if a scan vouches
  // for it; `at` itself if not.
  const unsigned char* vouched_end(const unsigned char* at) noexcept;

  JsonEscaper escaper_;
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
