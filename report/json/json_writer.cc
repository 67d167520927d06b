/*
 * Produces JSON text by appending to a string, with no document tree in between. Value methods
 * first go through before_value, which uses the stack of open levels to decide whether a comma is
 * due, while key writes its own comma and marks that a value must follow. A value that cannot be
 * represented records an error and writing continues, so the brackets still balance. Misplaced
 * calls are caught by assertions alone.
 */
#include "report/json/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <variant>

namespace report {
namespace {

[[nodiscard]] std::string_view non_finite_name(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// A non-finite number returns before `out` is touched, which lets JsonWriter::number write null in
// its place. Otherwise the digits and the decimal exponent are separated and put together again:
// 1234.5 arrives as 1.2345e+03 and becomes digits "12345" with exponent 3.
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
  // std::from_chars accepts a minus sign but not a plus, so the plus has to go first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(number);
  const auto count = static_cast<int>(digits.size());
  // Zero is named separately because it lies below the 1e-6 bound; it comes out as 0, or -0 when
  // the sign bit is set.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    // An integer: 1500 has digits "15" and exponent 3, so 3 - 1 = 2 zeros follow.
    if (exponent >= count - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    } else if (exponent >= 0) {
      // The point falls inside the digits: "12345" with exponent 3 splits after four digits into
      // 1234.5.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      // Below one: 0.00025 has digits "25" and exponent -4, so three zeros stand between the point
      // and the digits.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return {};
  }
  // Exponent form for the very large and very small: 1e21 gives 1e+21, and 1.5e-7 gives 1.5e-7
  // with no padding of the exponent.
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

// Only the first error is kept; later ones are dropped.
void JsonWriter::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

// Runs before every value. Straight after a key the comma is already written, so only the flag is
// cleared; at the top level there is nothing to separate; in an array, each element but the first
// gets a comma.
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

// Handles the comma for the whole member, so the value that follows must not add another;
// after_key_ tells before_value so.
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

// Returns the offset of the closing quote, so text inserted there lands between the quotes. An
// offset, unlike a pointer, outlives a reallocation of the string, but it goes stale if the length
// of anything before it changes. Inserted text has to be escaped already.
std::size_t JsonWriter::string_placeholder() {
  before_value();
  out_ += "\"\"";
  return out_.size() - 1;
}

void JsonWriter::integer(std::int64_t number) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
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
  // The closing quote is written even after a failure, so the string literal stays terminated.
  if (!written) fail(std::move(written.error()));
  out_.push_back('"');
}

void JsonWriter::value(const Value& value) {
  // Dispatches on the held type and recurses for lists and maps, so stack use grows with the
  // nesting depth of the value. Members come out in the map's own iteration order.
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
          // A new alternative in Value without a branch of its own stops the build here instead of
          // being treated as a map.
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
