#include "report/json/json_escape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/block_edge_texts.h"

namespace report {
namespace {

std::string escaped(std::string_view text, JsonEscaper escaper = {}) {
  std::string out;
  append_json_string(out, text, escaper);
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

// Appends the JSON text of `text` to `json` and, when given, what a parser
// reads back to `decoded`.
void append_model(std::string_view text, std::string& json, std::string* decoded) {
  json += '"';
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
      json += "\\ufffd";
      if (decoded != nullptr) *decoded += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    const std::string_view bytes = text.substr(i, length);
    if (decoded != nullptr) *decoded += bytes;
    i += length;
    if (cp == 0x2028 || cp == 0x2029) {
      json += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp == '"' || cp == '\\') {
      json += '\\';
      json += static_cast<char>(cp);
    } else if (cp == '\n' || cp == '\r' || cp == '\t') {
      json += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      json += "\\u00";
      json += kHex[cp >> 4];
      json += kHex[cp & 0xF];
    } else {
      json += bytes;
    }
  }
  json += '"';
}

Model model_of(std::string_view text) {
  Model model;
  append_model(text, model.json, &model.decoded);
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

// The kernels this machine has.
std::vector<JsonEscaper> every_kernel() {
  std::vector<JsonEscaper> kernels;
  for (EscapeKernel kernel : {EscapeKernel::kScalar, EscapeKernel::kVector, EscapeKernel::kWide}) {
    if (const std::optional<JsonEscaper> escaper = JsonEscaper::of(kernel)) kernels.push_back(*escaper);
  }
  return kernels;
}

// `check` on each kernel this machine has.
template <typename Check>
void for_each_kernel(Check check) {
  for (JsonEscaper escaper : every_kernel()) {
    SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(escaper.kernel()));
    check(escaper);
  }
}

// `text` as the upload body has it: scanned, then streamed with the scan
// into `out`, quotes around it.
void append_scanned_stream(const std::string& text, std::string& out, JsonEscaper escaper = {}) {
  out += '"';
  const JsonText scanned(text, escaper);
  JsonStringStream stream(scanned, escaper);
  char buffer[4096];
  for (std::size_t got; (got = stream.read(buffer, sizeof buffer)) != 0;) out.append(buffer, got);
  out += '"';
}

// Every kernel against the model, writer, count and scanned stream, for `text`.
void expect_every_kernel_like_the_model(const std::string& text, std::string_view what) {
  const std::string expected = model_of(text).json;
  for_each_kernel([&](JsonEscaper escaper) {
    ASSERT_EQ(escaped(text, escaper), expected) << what;
    ASSERT_EQ(json_escaped_size(text, escaper) + 2, expected.size()) << what;
    std::string streamed;
    append_scanned_stream(text, streamed, escaper);
    ASSERT_EQ(streamed, expected) << what << ", streamed after a scan";
  });
}

#if defined(__x86_64__)
// Whether the kernel lists `flag` for the first CPU in /proc/cpuinfo: its
// word on what the CPU has, not the escaper's.
bool cpuinfo_lists(std::string_view flag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  EXPECT_TRUE(cpuinfo.is_open()) << "/proc/cpuinfo";
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
      if (word == flag) return true;
    }
    return false;
  }
  return false;
}
#endif

// The scalar kernel is always there, the baseline one wherever the target
// has vectors, the wide one exactly where the CPU has AVX2: one the CPU
// lacks is refused, not run. The widest is the default.
TEST(EscapeKernel, EachIsThereExactlyWhereTheCpuHasIt) {
#if defined(__x86_64__)
  const bool vector = true;
  const bool wide = cpuinfo_lists("avx2");
#elif defined(__aarch64__)
  const bool vector = true;
  const bool wide = false;
#else
  const bool vector = false;
  const bool wide = false;
#endif
  const std::pair<EscapeKernel, bool> cases[] = {
      {EscapeKernel::kScalar, true}, {EscapeKernel::kVector, vector}, {EscapeKernel::kWide, wide}};
  for (const auto& [kernel, had] : cases) {
    const std::optional<JsonEscaper> escaper = JsonEscaper::of(kernel);
    EXPECT_EQ(escaper.has_value(), had) << "kernel " << static_cast<int>(kernel);
    if (escaper) {
      EXPECT_EQ(escaper->kernel(), kernel);
    }
  }
  const EscapeKernel widest = wide ? EscapeKernel::kWide : vector ? EscapeKernel::kVector : EscapeKernel::kScalar;
  EXPECT_EQ(JsonEscaper().kernel(), widest) << "the widest kernel is the default";
}

// Every UTF-8 sequence that matters cut at every edge of a vector block
// (block_edge_texts.h): each kernel must write and count what the model says.
TEST(EscapeKernel, EverySequenceCutAtEveryBlockEdgeAsTheModelSays) {
  // Over two million texts: every kernel takes each text in turn, and the
  // strings are reused, so that the time goes into the escaping.
  const std::vector<JsonEscaper> kernels = every_kernel();
  std::string expected;
  std::string out;
  std::string streamed;
  bool failed = false;
  testing::for_each_block_edge_text([&](const std::string& text) {
    if (failed) return;
    expected.clear();
    append_model(text, expected, nullptr);
    for (JsonEscaper escaper : kernels) {
      out.clear();
      append_json_string(out, text, escaper);
      const std::size_t counted = json_escaped_size(text, escaper) + 2;
      streamed.clear();
      append_scanned_stream(text, streamed, escaper);
      const auto kernel = static_cast<int>(escaper.kernel());
      if (out != expected || counted != expected.size() || streamed != expected) {
        failed = true;
        EXPECT_EQ(out, expected) << "kernel " << kernel << ", a text of " << text.size() << " bytes";
        EXPECT_EQ(counted, expected.size()) << "kernel " << kernel;
        EXPECT_EQ(streamed, expected) << "kernel " << kernel << ", streamed after a scan";
        return;
      }
    }
  });
}

// Each ASCII byte, and each of the escapes a text meets, at every offset of
// two whole 32-byte blocks and in runs that fill them.
TEST(EscapeKernel, EveryAsciiByteAtEveryOffsetAsTheModelSays) {
  for (int b = 0; b < 0x80; ++b) {
    for (std::size_t offset = 0; offset < 70; ++offset) {
      std::string text(offset, 'x');
      text += static_cast<char>(b);
      text += std::string(70 - offset, '\xe6');  // no valid sequence: each is \ufffd
      text.replace(text.size() - 30, 30, std::string(30, 'y'));
      expect_every_kernel_like_the_model(text, "a byte among others");
    }
    expect_every_kernel_like_the_model(std::string(100, static_cast<char>(b)), "a run of one byte");
  }
}

// The writer takes a block's one or two line feeds or quotes in its stride,
// so a run that then ends at a sequence cut by the block's edge, or at a
// third escape, must still stop on the right output byte.
TEST(EscapeKernel, EscapesWrittenInsideABlockBeforeTheRunEndsAsTheModelSays) {
  const std::string_view escapes[] = {"\n", "\"", "<", "\x01", "\\"};
  const std::string_view edges[] = {"\xe2\x80\xa8", "\xe2\x80" "A", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe9", "\n"};
  for (std::string_view escape : escapes) {
    for (std::size_t count = 1; count <= 3; ++count) {
      for (std::size_t first = 0; first < 30; first += 3) {
        for (std::size_t edge_at = first + 12; edge_at < 50; ++edge_at) {
          for (std::string_view edge : edges) {
            std::string text(edge_at, 'a');
            for (std::size_t k = 0; k < count; ++k) text.replace(first + 5 * k, 1, escape);
            text += edge;
            text.append(70, 'b');
            expect_every_kernel_like_the_model(text, "escapes before a block's edge");
          }
        }
      }
    }
  }
}

// Text that a scan vouches for is written in chunks of 64 bytes, those
// with one escape or none without a branch: one to three escapes at every
// place around the edges of the first chunks, between ASCII or multi-byte
// characters, which then stand across those edges.
TEST(EscapeKernel, EscapesAroundTheChunkEdgesOfValidTextAsTheModelSays) {
  const std::string_view escapes[] = {"\n", "\"", "<", "\x01", "\\"};
  const std::string_view fillers[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"};
  for (std::string_view filler : fillers) {
    for (std::string_view escape : escapes) {
      for (std::size_t count = 1; count <= 3; ++count) {
        for (std::size_t gap : {1u, 9u, 40u}) {
          for (std::size_t before = 0; before < 140 / filler.size(); ++before) {
            std::string text;
            for (std::size_t k = 0; k < before; ++k) text += filler;
            for (std::size_t e = 0; e < count; ++e) {
              text += escape;
              for (std::size_t k = 0; k < gap; ++k) text += filler;
            }
            while (text.size() < 300) text += filler;
            expect_every_kernel_like_the_model(text, "escapes in valid text");
          }
        }
      }
    }
  }
}

// Random and adversarial text of every length up to a few blocks and
// beyond: valid characters of every length, cut ones, stray continuations,
// surrogates, overlong forms, the line separators and every escape.
TEST(EscapeKernel, RandomTextAsTheModelSaysOnEveryKernel) {
  std::mt19937_64 random(24);
  for (int n = 0; n < 3000; ++n) {
    const std::string text = random_text(random, random() % 40);
    expect_every_kernel_like_the_model(text, "random text");
  }
  for (int n = 0; n < 300; ++n) {
    // Only high bytes, so every block goes through the UTF-8 checks.
    std::string text;
    const std::size_t length = random() % 200;
    for (std::size_t k = 0; k < length; ++k) text += static_cast<char>(0x80 | random() % 128);
    expect_every_kernel_like_the_model(text, "high bytes");
  }
}

// A scan vouches for the text between the multi-byte items that do not
// pass. Valid stretches with escapes, and between them items that must be
// replaced: one at every offset of two blocks, of each kind; then up to
// twenty of them, past the scan's table of sixteen.
TEST(JsonStringScan, VouchesForTheTextBetweenItemsThatDoNotPass) {
  std::string valid;
  while (valid.size() < 3000) valid += "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xf0\x9f\x9a\x80 \"q\" <b>\n";
  const std::string_view replaced[] = {"\xe9", "\xe2\x80\xa8", "\xed\xa0\x80", "\xe2\x82", "\xc0\xaf", "\x80"};
  for_each_kernel([&](JsonEscaper escaper) {
    const auto expect_streamed_like_the_model = [&](const std::string& text, std::string_view what) {
      std::string streamed;
      append_scanned_stream(text, streamed, escaper);
      ASSERT_EQ(streamed, model_of(text).json) << what;
    };
    for (std::string_view item : replaced) {
      for (std::size_t offset = 0; offset < 70; ++offset) {
        expect_streamed_like_the_model(valid + std::string(offset, 'a') + std::string(item) + valid,
                                       "one item after a valid stretch");
      }
    }
    for (std::size_t items : {2u, 15u, 16u, 17u, 20u}) {
      std::string text;
      for (std::size_t k = 0; k < items; ++k) {
        text += valid.substr(0, 100 + 37 * k);
        text += replaced[k % std::size(replaced)];
      }
      text += valid;
      expect_streamed_like_the_model(text, "items between valid stretches");
    }
  });
}

// The message moves from the document to the socket: constructed from,
// assigned, in a vector that grows and in an optional, as the body takes
// it. Wherever its bytes end up (a short text's move with the object, a
// long one's stay put), its scan still vouches for them, and what it moved
// from is the empty text.
TEST(JsonText, MovesWithItsScan) {
  std::string long_text;
  while (long_text.size() < 3000) long_text += "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5 <b>\n\xe9\xe2\x80\xa8";
  for (const std::string& original : {std::string("caf\xc3\xa9 \xe9\n"), long_text}) {
    SCOPED_TRACE("a text of " + std::to_string(original.size()) + " bytes");
    const std::string expected = model_of(original).json;
    const auto expect_intact = [&](const JsonText& text, std::string_view how) {
      ASSERT_EQ(text.text(), original) << how;
      ASSERT_EQ(text.escaped_size() + 2, expected.size()) << how;
      JsonStringStream stream(text);
      ASSERT_TRUE(stream.vouched()) << how << ": the scan no longer vouches for the text";
      std::string streamed = "\"";
      char buffer[512];
      for (std::size_t got; (got = stream.read(buffer, sizeof buffer)) != 0;) streamed.append(buffer, got);
      streamed += '"';
      ASSERT_EQ(streamed, expected) << how;
    };
    JsonText text(original);
    expect_intact(text, "as made");
    JsonText constructed(std::move(text));
    expect_intact(constructed, "move-constructed");
    EXPECT_TRUE(text.text().empty());  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_EQ(text.escaped_size(), 0u);
    JsonText assigned(std::string("another text"));
    assigned = std::move(constructed);
    expect_intact(assigned, "move-assigned");
    std::vector<JsonText> grown;
    grown.push_back(std::move(assigned));
    for (int n = 0; n < 100; ++n) grown.emplace_back(std::string(n, 'x'));
    expect_intact(grown.front(), "in a vector that grew");
    std::optional<JsonText> held(std::move(grown.front()));
    expect_intact(*held, "in an optional");
  }
}

// The stream of the upload body and the count that gives its length on
// every kernel: the writer's bytes in every piece size.
TEST(EscapeKernel, StreamAndCountGiveTheWritersBytesOnEveryKernel) {
  std::mt19937_64 random(2024);
  std::string text;
  while (text.size() < 200000) text += random_text(random, 50);
  for (int n = 0; n < 2000; ++n) text += "\xe6\x97\xa5\xf0\x9f\x98\x80 caf\xc3\xa9\n";
  const std::string expected = model_of(text).json;
  for_each_kernel([&](JsonEscaper escaper) {
    ASSERT_EQ(json_escaped_size(text, escaper) + 2, expected.size());
    const JsonText scanned_text(text, escaper);
    for (std::size_t piece : {1u, 7u, 31u, 33u, 4096u, 65536u}) {
      for (bool scanned : {false, true}) {
        JsonStringStream stream =
            scanned ? JsonStringStream(scanned_text, escaper) : JsonStringStream(text, escaper);
        ASSERT_EQ(stream.vouched(), scanned);
        std::string streamed = "\"";
        std::string buffer(piece, '\0');
        for (std::size_t got; (got = stream.read(buffer.data(), piece)) != 0;) streamed.append(buffer, 0, got);
        streamed += '"';
        ASSERT_EQ(streamed, expected) << "pieces of " << piece << (scanned ? ", after a scan" : "");
      }
    }
  });
}

}  // namespace
}  // namespace report
