// A compact JSON writer with the client's exact byte rules: strings escape
// \" \\ \n \r \t, other bytes below 0x20 and "<", ">", "&" as \u00xx (lower
// case hex), U+2028 and U+2029 as \u2028 and \u2029, and every byte that does
// not begin a valid UTF-8 sequence as one \ufffd; numbers in the shortest
// form that reads back the same; time points in RFC 3339.
//
//   std::string out;
//   JsonWriter json(out);
//   json.begin_object();
//   json.key("event_id");
//   json.string(id);
//   json.end_object();
//   if (json.failed()) return std::unexpected(*json.error());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/base/error.h"
#include "report/base/time_point.h"
#include "report/base/value.h"

namespace report {

// Appends `text` as a JSON string, quotes included, in one pass. Plain text
// stays within a reservation of its size plus half a KiB; escapes grow `out`
// geometrically.
void append_json_string(std::string& out, std::string_view text);

// The exact number of bytes that `text` takes escaped, quotes not included:
// append_json_string appends this plus 2. Decided byte for byte by the same
// classification as the writer, so the two cannot disagree.
std::size_t json_escaped_size(std::string_view text) noexcept;

// The first offset at or after `at` (at most three bytes on) where `text`
// may be cut so that its two parts, escaped on their own, give exactly the
// escaped whole: a byte there begins an escape or character, and nothing
// before it looks at it. text.size() when `at` is past the end.
std::size_t json_escape_cut(std::string_view text, std::size_t at) noexcept;

// The same count, made by up to `threads` threads on as many parts of the
// text, cut by json_escape_cut. Counts on fewer threads (down to the
// calling thread alone) when the text is small or a thread cannot be
// started.
std::size_t json_escaped_size(std::string_view text, unsigned threads) noexcept;

// The escaped bytes of a text (quotes not included) in pieces of whatever
// size the reader asks for, from the first byte to the last: together they
// are exactly what append_json_string writes between the quotes. A piece may
// end inside an escape or a character; the rest of it begins the next piece.
// Never allocates. The text must outlive the stream.
class JsonStringStream {
 public:
  explicit JsonStringStream(std::string_view text = {}) noexcept;

  // Writes the next escaped bytes into `out`, at most `room` of them, and
  // returns their count: fewer than `room` only at the end, 0 once all are
  // written.
  std::size_t read(char* out, std::size_t room) noexcept;

 private:
  const unsigned char* in_;
  const unsigned char* end_;
  // The bytes of an escape or character that the last piece had no room for.
  char carry_[8] = {};
  unsigned char carry_begin_ = 0;
  unsigned char carry_end_ = 0;
};

// Appends the shortest decimal that reads back as `number`: plain for
// 1e-6 <= |x| < 1e21, else exponent form such as 1e-7 or 1e+21. Fails,
// appending nothing, for NaN and the infinities.
[[nodiscard]] std::expected<void, Error> append_json_number(std::string& out, double number);

// Writes into a caller-owned string. Commas and colons are placed by the
// writer. The first failure (a number or time point without a JSON form) is
// kept; later calls still append, so the caller checks failed() at the end
// and throws the output away.
class JsonWriter {
 public:
  // `out` must remain live while this writer is in use.
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  // Writes the quotes of a string whose escaped text the caller puts in
  // later, and returns the offset in `out` between them.
  std::size_t string_placeholder();
  void integer(std::int64_t number);
  void unsigned_integer(std::uint64_t number);
  void number(double number);
  void boolean(bool flag);
  void null();
  void time(const TimePoint& time);
  void value(const Value& value);  // maps with keys in byte order

  bool failed() const noexcept { return error_.has_value(); }
  const std::optional<Error>& error() const noexcept { return error_; }

 private:
  struct Level {
    bool is_object;
    bool has_member;
  };

  void before_value();
  void fail(Error error);

  std::string& out_;
  // One entry per open object or array.
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

}  // namespace report
