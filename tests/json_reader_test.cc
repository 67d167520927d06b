/*
 * Checks that read_json_string accepts a text holding exactly one JSON string, with nothing but
 * JSON white space around it, and gives its decoded bytes or nullopt. One table fixes the result
 * for hand-written texts; a second test feeds it what append_json_string produces and expects the
 * original back. The round trip shows only that the two functions agree, so the table is what pins
 * the decoding itself.
 */
#include "report/json/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "report/json/json_writer.h"

namespace report {
namespace {

using namespace std::string_literals;

TEST(ReadJsonString, Table) {
  struct Case {
    const char* name;
    // A std::string and not a const char*, because the raw NUL case would otherwise stop at the
    // NUL and be refused as unterminated, which is a different rule.
    std::string json;
    std::optional<std::string> text;  // nullopt: refused
  };
  const Case cases[] = {
      {"plain", R"("https://key@host/42")", "https://key@host/42"},
      {"empty", R"("")", ""},
      {"white space around", " \t\r\n\"a\" \n\r\t", "a"},
      {"one-letter escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\\u of one, two and three bytes, either case", R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {"\\u0000", R"("a\u0000b")", "a\0b"s},
      {"surrogate pair", R"("\ud83d\ude00\uDBFF\uDFFF")", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"lone high surrogate at the end", R"("\ud800")", "\xef\xbf\xbd"},
      {"high surrogate, then text", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"high surrogate, then another escape", R"("\ud800\u0041\ud800\n")", "\xef\xbf\xbd" "A\xef\xbf\xbd\n"},
      {"two high surrogates, then a low one", R"("\udbff\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"lone low surrogate", R"("\udc00\udfff")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"raw bytes as they are, UTF-8 or not", "\"\xc3\xa9\xff\x7f\"", "\xc3\xa9\xff\x7f"},

      {"nothing", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"a number", "42", std::nullopt},
      {"a lone quote", "\"", std::nullopt},
      {"unterminated", R"("abc)", std::nullopt},
      {"the quote escaped", R"("abc\")", std::nullopt},
      {"two strings", R"("a" "b")", std::nullopt},
      {"trailing garbage", R"("a"x)", std::nullopt},
      {"vertical tab is no JSON white space", "\"a\"\v", std::nullopt},
      {"form feed before", "\f\"a\"", std::nullopt},
      {"single quotes", "'a'", std::nullopt},
      {"raw control byte", "\"a\x01\"", std::nullopt},
      {"raw tab", "\"a\tb\"", std::nullopt},
      {"raw line feed", "\"a\nb\"", std::nullopt},
      {"raw NUL", "\"a\0\""s, std::nullopt},
      {"unknown escape", R"("\x41")", std::nullopt},
      {"escaped apostrophe", R"("\'")", std::nullopt},
      {"escape of a byte above 0x7f", "\"\\\xc3\xa9\"", std::nullopt},
      {"escape at the end", R"("\)", std::nullopt},
      {"\\u with three digits", R"("\u12")", std::nullopt},
      {"\\u with a non-hex digit", R"("\u12g4")", std::nullopt},
      {"high surrogate, then a short \\u", R"("\ud800\u12")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_json_string(c.json), c.text);
  }
}

// Valid UTF-8 comes back from the writer's form unchanged, whatever it
// escapes.
TEST(ReadJsonString, ReadsBackWhatTheWriterWrites) {
  const std::string texts[] = {
      "",
      "plain text",
      "\"\\/\b\f\n\r\t\x01\x1f\x7f"s,
      "a\0b"s,
      "<a href=\"x\">&amp;</a>",
      "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\xe2\x80\xa9",
  };
  for (const std::string& text : texts) {
    // Fresh for each text, since append_json_string adds to the end and the reader refuses two
    // strings in a row.
    std::string json;
    append_json_string(json, text);
    EXPECT_EQ(read_json_string(json), text) << json;
  }
}

}  // namespace
}  // namespace report
