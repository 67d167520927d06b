// The escaper's kernels against each other: on every kernel this machine
// has, the writer, the count and the stream (in pieces of a size taken from
// the input, with a scan and without) give exactly the scalar kernel's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "report/json/json_escape.h"

namespace {

[[noreturn]] void fail(const char* what, report::EscapeKernel kernel) {
  std::fprintf(stderr, "fuzz_escape_kernel: %s on kernel %d\n", what, static_cast<int>(kernel));
  std::abort();
}

std::string streamed(std::string_view text, std::size_t piece, bool scanned, report::JsonEscaper escaper) {
  const report::JsonText scanned_text{std::string(text), escaper};
  report::JsonStringStream stream =
      scanned ? report::JsonStringStream(scanned_text, escaper) : report::JsonStringStream(text, escaper);
  std::string out;
  std::string buffer(piece, '\0');
  for (std::size_t got; (got = stream.read(buffer.data(), piece)) != 0;) out.append(buffer, 0, got);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the stream's piece size; the rest is the text.
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string expected;
  report::append_json_string(expected, text, *report::JsonEscaper::of(report::EscapeKernel::kScalar));
  for (report::EscapeKernel kernel : {report::EscapeKernel::kVector, report::EscapeKernel::kWide}) {
    const std::optional<report::JsonEscaper> escaper = report::JsonEscaper::of(kernel);
    if (!escaper) continue;
    std::string written;
    report::append_json_string(written, text, *escaper);
    if (written != expected) fail("the writer differs from the scalar kernel's", kernel);
    if (report::json_escaped_size(text, *escaper) + 2 != expected.size()) fail("the count differs", kernel);
    if ("\"" + streamed(text, piece, false, *escaper) + "\"" != expected) fail("the stream differs", kernel);
    if ("\"" + streamed(text, piece, true, *escaper) + "\"" != expected) {
      fail("the stream after a scan differs", kernel);
    }
  }
  return 0;
}
