// The escaper's kernels against the scalar one, without GoogleTest, for a
// build that has nothing but a compiler: the arm64 cross build run under
// qemu (tests/harness/check-escape-arm64.sh). Every two-byte sequence and the
// three- and four-byte ones around each range a lead allows, cut at every
// edge of a 16- and 32-byte block after and before ASCII and multi-byte
// text, then random text; writer, count and stream (with a scan and
// without) must match.
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "report/json/json_escape.h"
#include "tests/support/block_edge_texts.h"

namespace {

using report::EscapeKernel;

struct Result {
  std::string written;
  std::size_t counted;
  std::string streamed;
  std::string scanned;  // streamed after a scan, as the upload body is
};

Result escape_with(report::JsonEscaper escaper, std::string_view text) {
  Result result;
  report::append_json_string(result.written, text, escaper);
  result.counted = report::json_escaped_size(text, escaper);
  report::JsonStringStream stream(text, escaper);
  char buffer[7];
  for (std::size_t got; (got = stream.read(buffer, sizeof buffer)) != 0;) result.streamed.append(buffer, got);
  const report::JsonText scanned_text{std::string(text), escaper};
  report::JsonStringStream scanned(scanned_text, escaper);
  for (std::size_t got; (got = scanned.read(buffer, sizeof buffer)) != 0;) result.scanned.append(buffer, got);
  return result;
}

int failures = 0;
int checked = 0;

void check(std::string_view text) {
  const Result expected = escape_with(*report::JsonEscaper::of(EscapeKernel::kScalar), text);
  for (EscapeKernel kernel : {EscapeKernel::kVector, EscapeKernel::kWide}) {
    const std::optional<report::JsonEscaper> escaper = report::JsonEscaper::of(kernel);
    if (!escaper) continue;
    const Result got = escape_with(*escaper, text);
    ++checked;
    if (got.written != expected.written || got.counted != expected.counted || got.streamed != expected.streamed ||
        got.scanned != expected.streamed ||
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
  report::testing::for_each_block_edge_text([](const std::string& text) { check(text); });
  for (int b = 0; b < 0x80; ++b) {
    for (std::size_t offset = 0; offset < 70; ++offset) check(std::string(offset, 'x') + static_cast<char>(b) + "\xc3\xa9yy");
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
