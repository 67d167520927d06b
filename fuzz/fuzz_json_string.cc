// JSON string escaper: a strict decoder of our own reads the output back as
// the input with every byte that begins no valid UTF-8 sequence replaced by
// U+FFFD, and the output carries no raw control byte, no raw "<", ">", "&"
// and no raw U+2028 or U+2029 (each of which some JSON or HTML readers
// mistake for markup or a line end).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "report/json/json_writer.h"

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

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Four lower-case hex digits (the writer's own form) at json[i].
std::optional<std::uint32_t> hex4(std::string_view json, std::size_t i) {
  if (i + 4 > json.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = json[k];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Decodes exactly one JSON string that fills `json`, refusing anything RFC
// 8259 refuses and, beyond it, raw bytes the writer promises never to emit.
std::string decode_strict(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') fail("not one quoted string", json);
  std::string out;
  std::size_t i = 1;
  const std::size_t end = json.size() - 1;
  while (i < end) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x20) fail("raw control byte", json);
    if (c == '"') fail("raw quote inside the string", json);
    if (c == '<' || c == '>' || c == '&') fail("raw < > or &", json);
    if (c != '\\') {
      const std::size_t n = sequence_length(json.substr(0, end), i);
      if (n == 0) fail("raw invalid UTF-8", json);
      const std::string_view sequence = json.substr(i, n);
      if (sequence == "\xe2\x80\xa8" || sequence == "\xe2\x80\xa9") fail("raw U+2028 or U+2029", json);
      out += sequence;
      i += n;
      continue;
    }
    if (i + 1 >= end) fail("escape at the end", json);
    const char e = json[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<std::uint32_t> code = hex4(json.substr(0, end), i);
        if (!code) fail("\\u without four lower-case hex digits", json);
        i += 4;
        if (*code >= 0xdc00 && *code < 0xe000) fail("lone low surrogate", json);
        if (*code >= 0xd800 && *code < 0xdc00) {
          if (i + 2 > end || json[i] != '\\' || json[i + 1] != 'u') fail("lone high surrogate", json);
          std::optional<std::uint32_t> low = hex4(json.substr(0, end), i + 2);
          if (!low || *low < 0xdc00 || *low >= 0xe000) fail("bad surrogate pair", json);
          i += 6;
          *code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
        }
        append_utf8(out, *code);
        break;
      }
      default:
        fail("unknown escape", json);
    }
  }
  return out;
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
  if (decode_strict(json) != replace_invalid(input)) fail("decodes to something else than the input", json);
  return 0;
}
