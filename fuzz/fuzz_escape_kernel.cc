// The escaper's kernels against each other: on every kernel this machine
// has, the writer, the count and the stream (in pieces of a size taken from
// the input, with a scan and without) give exactly the scalar kernel's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/json/json_escape.h"

namespace {

[[noreturn]] void fail(const char* what, report::EscapeKernel kernel) {
  std::fprintf(stderr, "fuzz_escape_kernel: %s on kernel %d\n", what, static_cast<int>(kernel));
  std::abort();
}

std::string streamed(std::string_view text, std::size_t piece, bool scanned) {
  const report::JsonText scanned_text{std::string(text)};
  report::JsonStringStream stream = scanned ? report::JsonStringStream(scanned_text) : report::JsonStringStream(text);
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
  report::use_escape_kernel(report::EscapeKernel::kScalar);
  std::string expected;
  report::append_json_string(expected, text);
  for (report::EscapeKernel kernel : {report::EscapeKernel::kVector, report::EscapeKernel::kWide}) {
    if (!report::use_escape_kernel(kernel)) continue;
    std::string written;
    report::append_json_string(written, text);
    if (written != expected) fail("the writer differs from the scalar kernel's", kernel);
    if (report::json_escaped_size(text) + 2 != expected.size()) fail("the count differs", kernel);
    if ("\"" + streamed(text, piece, false) + "\"" != expected) fail("the stream differs", kernel);
    if ("\"" + streamed(text, piece, true) + "\"" != expected) fail("the stream after a scan differs", kernel);
  }
  return 0;
}
