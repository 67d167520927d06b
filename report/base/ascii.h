// ASCII-only text helpers for protocol text (header names, URL schemes, host
// names, rate-limit fields, hex digits): no locale, bytes above 0x7F as they
// are.
//
//   if (ascii::equal_ignoring_case(name, "content-length")) ...
//   std::string_view value = ascii::trim(raw, ascii::kBlank);
#pragma once

#include <string>
#include <string_view>

namespace report::ascii {

// HTTP's optional white space: space and horizontal tab.
inline constexpr std::string_view kBlank = " \t";
// What C's isspace() takes in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digit of the low four bits of `value`: lowercase, as JSON escapes
// and IDs write it, or uppercase, as percent-encoding does.
constexpr char hex_digit(unsigned value) noexcept { return "0123456789abcdef"[value & 0xF]; }
constexpr char upper_hex_digit(unsigned value) noexcept { return "0123456789ABCDEF"[value & 0xF]; }

constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// `text` without the leading and trailing bytes that are in `chars`.
constexpr std::string_view trim(std::string_view text, std::string_view chars) noexcept {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace report::ascii
