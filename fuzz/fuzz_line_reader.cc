// Line reader: the text equals a plain reference normalisation of the input,
// or the read fails exactly when a line is too long, whatever sizes the
// source hands its bytes over in.
//
// Input layout: four control bytes, then the body.
//   [0] bit 0: the body is run-length coded as (byte, count high, count low)
//       triples, so that lines past the limit fit in a small input;
//       bit 1: the source fails with EIO once the body is half delivered;
//       bits 2-7: choose the size hint.
//   [1] chooses the block size asked of the source.
//   [2] [3] seed the sizes the source actually hands over (and its EINTRs).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "command/line_reader.h"

namespace {

constexpr std::size_t kMaxBody = 512 * 1024;

[[noreturn]] void fail(const char* what, std::size_t body_size) {
  std::fprintf(stderr, "fuzz_line_reader: %s (body of %zu bytes)\n", what, body_size);
  std::abort();
}

// Split at LF, drop one CR at the end of each line, end each with one LF;
// a last line without LF counts too.
std::string reference(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    const std::size_t feed = in.find('\n');
    std::string_view line = in.substr(0, feed);
    in.remove_prefix(feed == std::string_view::npos ? in.size() : feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += line;
    out += '\n';
  }
  return out;
}

// True when some line holds more than kMaxLineBytes bytes before its LF
// (its CR included), or before the end for the last line.
bool has_long_line(std::string_view in) {
  std::size_t run = 0;
  for (char c : in) {
    run = c == '\n' ? 0 : run + 1;
    if (run > command::kMaxLineBytes) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t block_choice = data[1];
  std::uint32_t rng = (std::uint32_t{data[2]} << 8 | data[3]) * 2654435761u + 1;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::string body;
  if (flags & 1) {
    for (std::size_t i = 0; i + 3 <= raw.size() && body.size() < kMaxBody; i += 3) {
      const std::size_t count = (static_cast<unsigned char>(raw[i + 1]) << 8 | static_cast<unsigned char>(raw[i + 2])) + 1;
      body.append(std::min(count, kMaxBody - body.size()), raw[i]);
    }
  } else {
    body = raw;
  }

  static constexpr std::size_t kBlocks[] = {1, 2, 3, 7, 64, 4096, 65535, 65536, 65537, 1 << 20};
  const std::size_t block = kBlocks[block_choice % std::size(kBlocks)];
  // A source that hands over one byte at a time for a 512 KiB body is too slow to fuzz.
  if (block < 64 && body.size() > 64 * 1024) return 0;
  const std::size_t hints[] = {0, body.size(), body.size() / 2, body.size() * 2 + 1, 1};
  const std::size_t hint = hints[(flags >> 2) % std::size(hints)];
  const bool inject_error = (flags & 2) != 0;
  const std::size_t error_at = body.size() / 2;

  std::size_t offset = 0;
  bool failed_once = false;
  const command::ByteSource source = [&](char* buffer, std::size_t want) -> ssize_t {
    rng = rng * 1103515245u + 12345u;
    const std::uint32_t r = rng >> 8;
    if (r % 16 == 0) {
      errno = EINTR;
      return -1;
    }
    if (inject_error && !failed_once && offset >= error_at) {
      failed_once = true;
      errno = EIO;
      return -1;
    }
    std::size_t give = std::min(want, body.size() - offset);
    if (inject_error && offset < error_at) give = std::min(give, error_at - offset);
    // Short reads of any size, sometimes the whole request.
    if (give > 0 && r % 4 != 0) give = 1 + (r >> 4) % give;
    std::memcpy(buffer, body.data() + offset, give);
    offset += give;
    return static_cast<ssize_t>(give);
  };

  std::expected<std::string, report::Error> text = command::read_lines(source, "fuzz", hint, block);

  const std::string_view delivered =
      inject_error ? std::string_view(body).substr(0, error_at) : std::string_view(body);
  if (has_long_line(delivered)) {
    if (text) fail("a line over the limit was accepted", body.size());
    if (text.error().text() != "fuzz: line too long (more than 65535 bytes)") fail("wrong too-long error", body.size());
    return 0;
  }
  if (inject_error) {
    if (text) fail("a read failure gave a text", body.size());
    if (text.error().text() != "read fuzz: " + command::describe_errno(EIO)) fail("wrong read error", body.size());
    return 0;
  }
  if (!text) fail("a valid input failed", body.size());
  if (*text != reference(body)) fail("the text differs from the reference", body.size());
  return 0;
}
