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

#include "report/error.h"
#include "report/time_point.h"
#include "report/value.h"

namespace report {

// Appends `text` as a JSON string, quotes included, in one pass. Plain text
// stays within a reservation of its size plus 1 KiB; escapes grow `out`
// geometrically.
void append_json_string(std::string& out, std::string_view text);

// A bound on the bytes append_json_string appends for `text`, quotes
// included, counted at memory speed: a buffer reserved for it never grows.
std::size_t json_string_size_bound(std::string_view text);

// While one lives, append_json_string gives the memory pages of this very
// text (the same bytes, not an equal copy) back to the system behind its
// read position, in whole 2 MiB steps, the first time it writes the text:
// a huge text and its escaped copy then need not both be in memory. The
// released bytes read as zeros afterwards, so the owner must not read the
// text again, nor write it a second time. Per thread.
class ReleaseEscapedText {
 public:
  explicit ReleaseEscapedText(std::string_view text);
  ~ReleaseEscapedText();
  ReleaseEscapedText(const ReleaseEscapedText&) = delete;
  ReleaseEscapedText& operator=(const ReleaseEscapedText&) = delete;

  // Whether the text was written, and so may have lost pages.
  bool consumed() const;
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
