#include "command/line_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "report/platform/io.h"

namespace command {
namespace {

constexpr std::size_t kTooLong = static_cast<std::size_t>(-1);

// A large text's reserved buffer is the run's one large allocation, and
// filling fresh memory costs a page fault per 4 KiB: most of the time of
// reading a huge file from the page cache. Two measures, both advice only:
// transparent huge pages over the buffer, and each block's pages mapped in
// one call before read() copies into them. Reading a 1 GiB log here took
// 0.14 s with both, 0.45 s with huge pages alone, 0.53 s with the mapping
// alone and 0.78 s with neither (medians of five, on a busy machine).
constexpr std::uintptr_t kHugePage = 2 << 20;
bool large(const std::string& text) { return text.capacity() >= 8 * kHugePage; }

void advise_huge_pages(std::string& text) {
  if (!large(text)) return;
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + text.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Maps the whole pages of [data, data + size) in, writable. It never changes
// a byte; kernels before 5.14 do not know the advice and leave the pages to
// be faulted in by the read.
void populate(char* data, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Checks that no line in the raw bytes [in, end), which hold no carriage
// return, grows past kMaxLineBytes; `line_bytes` carries the raw length of
// the open line in and out. The next line feed must come within the room the
// open line has left: the last one in that window ends every line in it, and
// each of those is shorter than the window. So a window of up to 64 KiB
// costs one backward search, not one search per line.
bool lines_fit(const char* in, const char* end, std::size_t& line_bytes) {
  while (in != end) {
    const std::size_t room = kMaxLineBytes - line_bytes;  // bytes the open line may still take
    const auto left = static_cast<std::size_t>(end - in);
    const std::size_t window = std::min(left, room + 1);
    const auto* feed = static_cast<const char*>(::memrchr(in, '\n', window));
    if (feed == nullptr) {
      if (left > room) return false;
      line_bytes += left;
      return true;
    }
    line_bytes = 0;
    in = feed + 1;
  }
  return true;
}

// Normalises the `count` raw bytes that stand at data[start..] in place, right
// after the text normalised so far, and returns the new normalised length, or
// kTooLong. `line_bytes` carries the raw length of the line that is still
// open (no line feed seen yet) from one block to the next, so the limit is
// exact wherever the blocks split the input. Carriage returns are rare: the
// bytes between them are checked and moved in whole runs.
//
// Invariant: the write position never passes the read position, so moving a
// run left never overwrites input that is still to be read.
std::size_t normalise_in_place(char* data, std::size_t start, std::size_t count,
                               std::size_t& line_bytes) {
  char* out = data + start;
  const char* in = data + start;
  const char* const end = in + count;
  // A carriage return that ended the last block goes when this one begins
  // with the line feed; it is the last byte of the text then.
  if (count > 0 && *in == '\n' && line_bytes > 0 && out[-1] == '\r') --out;
  while (in != end) {
    const auto* cr = static_cast<const char*>(std::memchr(in, '\r', end - in));
    const char* const stop = cr ? cr : end;
    if (!lines_fit(in, stop, line_bytes)) return kTooLong;
    const auto run = static_cast<std::size_t>(stop - in);
    if (out != in) std::memmove(out, in, run);
    out += run;
    in = stop;
    if (cr == nullptr) break;
    // The carriage return counts toward its line; before a line feed it is
    // dropped, anywhere else it stays.
    if (line_bytes + 1 > kMaxLineBytes) return kTooLong;
    ++line_bytes;
    ++in;
    if (in == end || *in != '\n') *out++ = '\r';
  }
  return static_cast<std::size_t>(out - data);
}

}  // namespace

std::string describe_errno(int error) {
  char buffer[256];
  std::string text = strerror_r(error, buffer, sizeof buffer);
  // "No such file or directory" -> "no such file or directory", but
  // "I/O error" keeps its capital.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::expected<std::string, report::Error> read_lines(const ByteSource& source,
                                                     std::string_view name,
                                                     std::size_t size_hint,
                                                     std::size_t block) {
  block = std::max<std::size_t>(block, 1);
  std::string text;
  std::size_t line_bytes = 0;
  int read_error = 0;
  bool too_long = false;
  bool at_end = false;
  try {
    // One byte more for the line feed that an unterminated last line gets.
    // A file larger than the memory at hand may still hold a line too long
    // in its first block, or shrink as its line ends are normalised: without
    // the room, the text grows as it is read instead.
    try {
      text.reserve(size_hint + 1);
    } catch (const std::bad_alloc&) {
      size_hint = 0;
    } catch (const std::length_error&) {
      size_hint = 0;
    }
    advise_huge_pages(text);
    const bool populate_blocks = large(text);
    while (!at_end) {
      // Read into the free capacity; when there is none, ask for a block
      // more and let the string grow geometrically.
      const std::size_t spare = text.capacity() - text.size();
      const std::size_t want = spare == 0 ? block : std::min(spare, block);
      const std::size_t start = text.size();
      text.resize_and_overwrite(start + want, [&](char* data, std::size_t) noexcept {
        if (populate_blocks) populate(data + start, want);
        const ssize_t got = report::io::retry_interrupted([&] { return source(data + start, want); });
        if (got < 0) {
          read_error = errno != 0 ? errno : EIO;
          return start;
        }
        if (got == 0) {
          at_end = true;
          return start;
        }
        const std::size_t kept = normalise_in_place(
            data, start, std::min(static_cast<std::size_t>(got), want), line_bytes);
        if (kept == kTooLong) {
          too_long = true;
          return start;
        }
        return kept;
      });
      if (read_error != 0) {
        return std::unexpected(report::Error("read " + std::string(name) + ": " +
                                             describe_errno(read_error)));
      }
      if (too_long) {
        return std::unexpected(report::Error(std::string(name) +
                                             ": line too long (more than 65535 bytes)"));
      }
    }
    if (line_bytes > 0) {
      if (text.back() == '\r') text.pop_back();
      text.push_back('\n');
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(report::Error::out_of_memory("read " + std::string(name) + ": " + describe_errno(ENOMEM)));
  } catch (const std::length_error&) {
    return std::unexpected(report::Error::out_of_memory("read " + std::string(name) + ": " + describe_errno(ENOMEM)));
  }
  return text;
}

std::expected<LogFile, report::Error> LogFile::open(std::string path) {
  const int fd = report::io::retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return std::unexpected(report::Error("open " + path + ": " + describe_errno(errno)));
  }
  return LogFile(std::move(path), fd);
}

std::expected<std::string, report::Error> LogFile::read_text() {
  std::size_t size_hint = 0;
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size_hint = static_cast<std::size_t>(status.st_size);
  }
  const int fd = fd_;
  return read_lines([fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); },
                    path_, size_hint);
}

void LogFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace command
