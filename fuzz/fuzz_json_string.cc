// JSON string escaper: a strict JSON parser (nlohmann's) reads the output
// back as the input with every byte that begins no valid UTF-8 sequence
// replaced by U+FFFD, and the output carries no raw control byte, no raw
// "<", ">", "&" and no raw U+2028 or U+2029 (each of which some JSON or
// HTML readers mistake for markup or a line end).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/json/json_escape.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view output) {
  std::fprintf(stderr, "fuzz_json_string: %s\noutput: [%.*s]\n", what, static_cast<int>(output.size()),
               output.data());
  std::abort();
}

// The length of the well-formed UTF-8 sequence at text[i] (Unicode's table
// of well-formed byte sequences), or 0 when text[i] begins none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(at(1), 0x80, 0xbf) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (b0 == 0xe0) lo = 0xa0;
  if (b0 == 0xed) hi = 0x9f;
  if (b0 == 0xf0) lo = 0x90;
  if (b0 == 0xf4) hi = 0x8f;
  if (in(b0, 0xe0, 0xef)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) ? 3 : 0;
  if (in(b0, 0xf0, 0xf4)) {
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) && in(at(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out += text.substr(i, n);
      i += n;
    }
  }
  return out;
}

// What the writer promises beyond valid JSON: one string and nothing
// around it, no raw "<", ">", "&", U+2028 or U+2029, and \u escapes in
// lower-case hex.
void check_form(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') fail("not one quoted string", json);
  if (json.find_first_of("<>&") != std::string_view::npos) fail("raw < > or &", json);
  if (json.find("\xe2\x80\xa8") != std::string_view::npos || json.find("\xe2\x80\xa9") != std::string_view::npos) {
    fail("raw U+2028 or U+2029", json);
  }
  // From escape to escape: the byte after a backslash is never one itself.
  for (std::size_t i = json.find('\\'); i != std::string_view::npos; i = json.find('\\', i + 2)) {
    if (json.substr(i + 1, 1) == "u" && json.substr(i + 2, 4).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      fail("\\u without four lower-case hex digits", json);
    }
  }
}

// A JSON parser of its own, strict where RFC 8259 is: it refuses raw
// control bytes, invalid UTF-8, unknown escapes and lone surrogates.
std::string decode(std::string_view json) {
  try {
    return nlohmann::json::parse(json).get<std::string>();
  } catch (const nlohmann::json::exception& error) {
    fail(error.what(), json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets how much text already stands in the output, so the
  // escaper's blocks fall at every alignment; the second how much room the
  // output has, since the escaper sizes its chunks by the free capacity.
  const std::string prefix(data[0] % 80, 'p');
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t room[] = {0, 1, input.size(), input.size() + 2, input.size() * 6 + 2, data[1] * 7u};

  std::string out = prefix;
  out.reserve(prefix.size() + room[data[1] % std::size(room)]);
  report::append_json_string(out, input);
  if (!std::string_view(out).starts_with(prefix)) fail("the text before was changed", out);
  const std::string_view json = std::string_view(out).substr(prefix.size());
  check_form(json);
  if (decode(json) != replace_invalid(input)) fail("decodes to something else than the input", json);
  return 0;
}
