#include "report/json/json_escape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace report {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

struct EscapeCase {
  std::string_view input;
  std::string_view expected;  // without the quotes
};

TEST(AppendJsonString, EscapesByTheTable) {
  using namespace std::string_view_literals;
  const EscapeCase cases[] = {
      {"plain text 0123 ~"sv, "plain text 0123 ~"sv},
      {"\"\\"sv, "\\\"\\\\"sv},
      {"\n\r\t"sv, "\\n\\r\\t"sv},
      {"\x08\x0c\x1b\x00\x1f"sv, "\\u0008\\u000c\\u001b\\u0000\\u001f"sv},
      {"<a href=x>&amp;"sv, "\\u003ca href=x\\u003e\\u0026amp;"sv},
      {"/'\x7f"sv, "/'\x7f"sv},
      // Valid characters of two, three and four bytes stay as they are.
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"sv,
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"sv},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9"sv, "a\\u2028b\\u2029"sv},
      {"\xe2\x80\xa7\xe2\x80\xaa"sv, "\xe2\x80\xa7\xe2\x80\xaa"sv},  // U+2027, U+202A
      // Latin-1 text: each byte that begins no valid sequence is one U+FFFD.
      {"caf\xe9"sv, "caf\\ufffd"sv},
      {"\xe9\xe9!"sv, "\\ufffd\\ufffd!"sv},
      {"\x80\xbf"sv, "\\ufffd\\ufffd"sv},                     // stray continuations
      {"\xe2\x82"sv, "\\ufffd\\ufffd"sv},                     // truncated at the end
      {"\xe2\x82x"sv, "\\ufffd\\ufffdx"sv},                   // truncated before ASCII
      {"\xf0\x9f\x98"sv, "\\ufffd\\ufffd\\ufffd"sv},          // truncated four-byte
      {"\xc0\xaf\xc1\xbf"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},  // overlong two-byte
      {"\xe0\x80\xaf"sv, "\\ufffd\\ufffd\\ufffd"sv},          // overlong three-byte
      {"\xf0\x8f\xbf\xbf"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},  // overlong four-byte
      {"\xed\xa0\x80"sv, "\\ufffd\\ufffd\\ufffd"sv},          // surrogate U+D800
      {"\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},                   // U+D7FF, just below
      {"\xf4\x90\x80\x80"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},  // above U+10FFFF
      {"\xf5\xff\xfe"sv, "\\ufffd\\ufffd\\ufffd"sv},
      {"\xc3\xa9\xe9\xc3\xa9"sv, "\xc3\xa9\\ufffd\xc3\xa9"sv},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(escaped(c.input), "\"" + std::string(c.expected) + "\"") << "input: " << c.input;
  }
}

TEST(AppendJsonString, AppendsAfterExistingBytes) {
  std::string out = "prefix:";
  append_json_string(out, "");
  append_json_string(out, "<");
  EXPECT_EQ(out, "prefix:\"\"\"\\u003c\"");
}

// A huge log goes through once: plain text must not make the string grow
// past its text, nor reallocate a buffer the caller sized for it.
TEST(AppendJsonString, PlainTextFitsTheCallersReservation) {
  std::string text;
  while (text.size() < (3u << 20)) text += "2024-03-05 14:07:09 INFO worker-7 request served in 12 ms; ";
  text.back() = '\xe9';  // one escape at the very end

  std::string fresh;
  append_json_string(fresh, text);
  EXPECT_LE(fresh.capacity(), text.size() + 4096);

  std::string reserved = "header";
  reserved.reserve(reserved.size() + text.size() + 8 + 1024);
  const std::size_t capacity = reserved.capacity();
  const char* const buffer = reserved.data();
  append_json_string(reserved, text);
  EXPECT_EQ(reserved.capacity(), capacity);
  EXPECT_EQ(reserved.data(), buffer);
  EXPECT_EQ(reserved.substr(reserved.size() - 8), ";\\ufffd\"");
}

// An independent model of the rules: decode each code point the textbook
// way, then decide. Returns the JSON text (quotes included) and what a JSON
// parser must read back from it.
struct Model {
  std::string json;
  std::string decoded;
};

Model model_of(std::string_view text) {
  Model model{"\"", ""};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    std::uint32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && lead < 0xF8 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kSmallest[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      model.json += "\\ufffd";
      model.decoded += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    const std::string_view bytes = text.substr(i, length);
    model.decoded += bytes;
    i += length;
    if (cp == 0x2028 || cp == 0x2029) {
      model.json += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp == '"' || cp == '\\') {
      model.json += '\\';
      model.json += static_cast<char>(cp);
    } else if (cp == '\n' || cp == '\r' || cp == '\t') {
      model.json += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      model.json += "\\u00";
      model.json += kHex[cp >> 4];
      model.json += kHex[cp & 0xF];
    } else {
      model.json += bytes;
    }
  }
  model.json += '"';
  return model;
}

// Random text with a taste for the bytes that matter: plain runs (long ones
// reach the vector loop), escapes, valid characters of every length, the line
// separators, and arbitrary high bytes.
std::string random_text(std::mt19937_64& random, std::size_t pieces) {
  static constexpr std::string_view kPieces[] = {
      "\"", "\\", "\n", "\t", "\x01", "\x1f", "<", ">", "&", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xed\xa0\x80", "\xc0\xaf", "\xe9"};
  std::string text;
  for (std::size_t n = 0; n < pieces; ++n) {
    switch (random() % 4) {
      case 0:
        text.append(random() % 70, static_cast<char>('a' + random() % 26));
        break;
      case 1:
        text += kPieces[random() % std::size(kPieces)];
        break;
      default:
        text += static_cast<char>(random() % 256);
        break;
    }
  }
  return text;
}

TEST(AppendJsonString, RandomBytesReadBackByAStrictParser) {
  std::mt19937_64 random(20240305);
  std::vector<std::string> inputs;
  for (int n = 0; n < 3000; ++n) inputs.push_back(random_text(random, random() % 40));
  // Long texts cross the escaper's internal chunk boundaries.
  for (int n = 0; n < 6; ++n) inputs.push_back(random_text(random, 2000 + random() % 4000));

  for (const std::string& input : inputs) {
    const std::string out = escaped(input);
    const Model model = model_of(input);
    ASSERT_EQ(out, model.json) << "input of " << input.size() << " bytes";
    const nlohmann::json parsed = nlohmann::json::parse(out);  // throws on invalid JSON
    ASSERT_EQ(parsed.get<std::string>(), model.decoded);
    for (char c : out) {
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&')
          << "raw byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
  }
}

// The envelope's length and Content-Length come from the count, and the body
// is escaped in whatever pieces libcurl asks for: both must give the writer's
// bytes exactly. Piece sizes 1 to 13 cut every escape and character at every
// place; the larger ones reach the fast loop and its hand-over to the exact
// tail (the rooms around 472 bytes), and odd sizes put the cuts anywhere.
TEST(JsonStringStream, CountAndEverySplitGiveTheWritersBytes) {
  std::mt19937_64 random(20261220);
  std::vector<std::string> inputs = {"", "a", "\x01", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", std::string(5000, '\x1b'),
                                     std::string(255 * 16 * 3 + 7, 'a')};
  for (int n = 0; n < 300; ++n) inputs.push_back(random_text(random, random() % 60));
  for (int n = 0; n < 6; ++n) inputs.push_back(random_text(random, 3000 + random() % 3000));

  std::vector<std::size_t> pieces;
  for (std::size_t size = 1; size <= 13; ++size) pieces.push_back(size);
  for (std::size_t size : {64u, 471u, 472u, 473u, 1000u, 4103u, 65536u}) pieces.push_back(size);
  for (const std::string& input : inputs) {
    const std::string written = escaped(input);
    const std::string expected = written.substr(1, written.size() - 2);
    ASSERT_EQ(json_escaped_size(input), expected.size()) << "input of " << input.size() << " bytes";
    for (std::size_t piece : pieces) {
      JsonStringStream stream(input);
      std::string streamed;
      std::string buffer(piece, '\0');
      for (std::size_t got; (got = stream.read(buffer.data(), piece)) != 0;) {
        ASSERT_TRUE(got == piece || streamed.size() + got == expected.size()) << "a short piece before the end";
        streamed.append(buffer, 0, got);
        ASSERT_LE(streamed.size(), expected.size());
      }
      ASSERT_EQ(streamed, expected) << "input of " << input.size() << " bytes in pieces of " << piece;
    }
    // Pieces of changing sizes, an empty one among them.
    JsonStringStream stream(input);
    std::string streamed;
    char buffer[700];
    for (;;) {
      const std::size_t piece = random() % 2 ? random() % 9 : random() % sizeof buffer;
      const std::size_t got = stream.read(buffer, piece);
      streamed.append(buffer, got);
      ASSERT_LE(streamed.size(), expected.size());
      if (got == 0 && piece != 0) break;
    }
    ASSERT_EQ(streamed, expected) << "input of " << input.size() << " bytes in pieces of random sizes";
  }
}

// A huge message is counted, and escaped ahead of the upload, in parts: at
// every cut json_escape_cut allows, the two parts escaped on their own give
// the escaped whole.
TEST(JsonEscapeCut, PartsEscapeToTheWhole) {
  std::mt19937_64 random(99);
  std::vector<std::string> texts = {"\x80\x80\x80\x80\x80\x80", "\xf0\x9f\x98\x80\xbf\xbf\xbf\xbf", "a\xe2\x80\xa8\xe2"};
  for (int n = 0; n < 100; ++n) texts.push_back(random_text(random, random() % 30));
  for (const std::string& text : texts) {
    const std::string whole = escaped(text);
    for (std::size_t at = 0; at <= text.size() + 1; ++at) {
      const std::size_t cut = json_escape_cut(text, at);
      ASSERT_GE(cut, std::min(at, text.size()));
      ASSERT_LE(cut, std::min(at + 3, text.size()));
      const std::string first = escaped(std::string_view(text).substr(0, cut));
      const std::string second = escaped(std::string_view(text).substr(cut));
      ASSERT_EQ(first.substr(0, first.size() - 1) + second.substr(1), whole) << "cut at " << cut;
    }
  }
}

// A huge message is counted in parts on several threads: the parts must add
// up to the one count, also where the text is all continuation bytes or all
// multi-byte characters.
TEST(JsonEscapedSize, PartsOnThreadsAddUpToTheOneCount) {
  std::mt19937_64 random(42);
  std::string mixed;
  while (mixed.size() < (20u << 20)) mixed += random_text(random, 500);
  const std::string texts[] = {mixed, std::string(17u << 20, '\x80'), [] {
                                 std::string text;
                                 while (text.size() < (17u << 20)) text += "\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8";
                                 return text;
                               }()};
  for (const std::string& text : texts) {
    const std::size_t one = json_escaped_size(text);
    EXPECT_EQ(one + 2, escaped(text).size());
    for (unsigned threads : {2u, 3u, 4u, 7u}) EXPECT_EQ(json_escaped_size(text, threads), one) << threads << " threads";
  }
}

}  // namespace
}  // namespace report
