// A compact JSON writer with the client's exact byte rules: strings escaped
// as json_escape.h says, numbers in the shortest form that reads back the
// same, time points in RFC 3339.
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
// The writer's strings; its users escape with it as well.
#include "report/json/json_escape.h"

namespace report {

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
