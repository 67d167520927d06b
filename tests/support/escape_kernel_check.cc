// The escaper's kernels against the scalar one, without GoogleTest, for a
// build that has nothing but a compiler: the arm64 cross build run under
// qemu (scripts/check-escape-arm64.sh). Every two-byte sequence and the
// three- and four-byte ones around each range a lead allows, cut at every
// edge of a 16- and 32-byte block after and before ASCII and multi-byte
// text, then random text; writer, count and stream must match.
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "report/json/json_escape.h"

namespace {

using report::EscapeKernel;

struct Result {
  std::string written;
  std::size_t counted;
  std::string streamed;
};

Result escape_with(EscapeKernel kernel, std::string_view text) {
  report::use_escape_kernel(kernel);
  Result result;
  report::append_json_string(result.written, text);
  result.counted = report::json_escaped_size(text);
  report::JsonStringStream stream(text);
  char buffer[7];
  for (std::size_t got; (got = stream.read(buffer, sizeof buffer)) != 0;) result.streamed.append(buffer, got);
  return result;
}

int failures = 0;
int checked = 0;

void check(std::string_view text) {
  const Result expected = escape_with(EscapeKernel::kScalar, text);
  for (EscapeKernel kernel : {EscapeKernel::kVector, EscapeKernel::kWide}) {
    if (!report::use_escape_kernel(kernel)) continue;
    const Result got = escape_with(kernel, text);
    ++checked;
    if (got.written != expected.written || got.counted != expected.counted || got.streamed != expected.streamed ||
        got.counted + 2 != got.written.size()) {
      if (++failures <= 10) {
        std::fprintf(stderr, "kernel %d differs on a text of %zu bytes:", static_cast<int>(kernel), text.size());
        for (unsigned char c : text) std::fprintf(stderr, " %02x", c);
        std::fprintf(stderr, "\n");
      }
    }
  }
}

}  // namespace

int main() {
  std::vector<std::string> sequences;
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (int b1 = 0; b1 <= 0xFF; ++b1) sequences.push_back({static_cast<char>(b0), static_cast<char>(b1)});
  }
  const unsigned char seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0};
  const unsigned char thirds[] = {0x41, 0x80, 0xA8, 0xA9, 0xBF, 0xC0};
  for (int b0 = 0xE0; b0 <= 0xF7; ++b0) {
    for (unsigned char b1 : seconds) {
      for (unsigned char b2 : thirds) {
        const std::string three{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
        sequences.push_back(three);
        for (unsigned char b3 : {0x41, 0x80, 0xBF, 0xE2}) sequences.push_back(three + static_cast<char>(b3));
      }
    }
  }
  for (int b = 0; b < 0x80; ++b) sequences.push_back(std::string(1, static_cast<char>(b)));
  std::string multibyte = "a";
  while (multibyte.size() < 40) multibyte += "\xc3\xa9";
  const std::string fillers[] = {std::string(40, 'a'), multibyte};
  const std::size_t offsets[] = {0, 1, 12, 13, 14, 15, 16, 17, 28, 29, 30, 31, 32, 33};
  for (const std::string& sequence : sequences) {
    for (std::size_t offset : offsets) {
      for (const std::string& before : fillers) {
        for (const std::string& after : fillers) check(before.substr(before.size() - offset) + sequence + after);
      }
    }
  }
  std::mt19937_64 random(24);
  static const std::string_view kPieces[] = {
      "\"", "\\", "\n", "\t", "\x01", "<", ">", "&", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xed\xa0\x80", "\xc0\xaf", "\xe9"};
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const std::size_t pieces = random() % 40;
    for (std::size_t k = 0; k < pieces; ++k) {
      switch (random() % 3) {
        case 0: text.append(random() % 40, static_cast<char>('a' + random() % 26)); break;
        case 1: text += kPieces[random() % std::size(kPieces)]; break;
        default: text += static_cast<char>(random() % 256); break;
      }
    }
    check(text);
  }
  std::printf("escape kernels: %d comparisons with the scalar kernel, %d differ\n", checked, failures);
  return failures == 0 ? 0 : 1;
}
