#include "report/json/json_reader.h"

#include <array>
#include <cstdint>

#include "report/base/ascii.h"

namespace report {
namespace {

constexpr std::string_view kJsonSpace = " \t\n\r";

// The byte each one-letter escape stands for, by the letter; 0 where a
// letter begins no such escape (\u is read apart).
constexpr std::array<char, 128> kShortEscapes = [] {
  // Each letter, then its byte.
  constexpr std::string_view kPairs = "\"\"\\\\//b\bf\fn\nr\rt\t";
  std::array<char, 128> table{};
  // Even positions hold letters and odd ones their bytes: k = 6 stores '\b' under 'b'. Entries not
  // named here keep the 0 that the reader takes as an unknown escape.
  for (std::size_t k = 0; k < kPairs.size(); k += 2) table[static_cast<unsigned char>(kPairs[k])] = kPairs[k + 1];
  return table;
}();

constexpr bool is_high_surrogate(std::uint32_t code) { return code >= 0xD800 && code < 0xDC00; }
constexpr bool is_low_surrogate(std::uint32_t code) { return code >= 0xDC00 && code < 0xE000; }

// The four hex digits that `text` begins with, as a number.
std::optional<std::uint32_t> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text.substr(0, 4)) {
    const int digit = ascii::hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Expects a code point up to 0x10FFFF that is no surrogate; the caller replaces lone surrogates
// first. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::optional<std::string> read_json_string(std::string_view json) {
  // Past the white space, the string must fill the rest: its closing quote
  // is the last byte.
  json = ascii::trim(json, kJsonSpace);
  if (json.empty() || json.front() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  for (;;) {
    if (i == json.size()) return std::nullopt;
    const char c = json[i++];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == json.size()) return std::nullopt;
    const auto letter = static_cast<unsigned char>(json[i++]);
    if (letter != 'u') {
      const char byte = letter < kShortEscapes.size() ? kShortEscapes[letter] : 0;
      if (byte == 0) return std::nullopt;
      out += byte;
      continue;
    }
    std::optional<std::uint32_t> code = hex4(json.substr(i));
    if (!code) return std::nullopt;
    i += 4;
    if (is_high_surrogate(*code)) {
      // 0, which is no surrogate, unless a \uXXXX escape follows.
      const std::uint32_t low = json.substr(i).starts_with("\\u") ? hex4(json.substr(i + 2)).value_or(0) : 0;
      if (is_low_surrogate(low)) {
        i += 6;
        *code = 0x10000 + ((*code - 0xD800) << 10) + (low - 0xDC00);
      } else {
        *code = 0xFFFD;
      }
    } else if (is_low_surrogate(*code)) {
      *code = 0xFFFD;
    }
    append_utf8(out, *code);
  }
  if (i != json.size()) return std::nullopt;
  return out;
}

}  // namespace report
