// Reads a log file into one text, line by line: every line ends in exactly
// one line feed, a carriage return before a line feed is dropped, and no line
// may exceed kMaxLineBytes.
//
//   std::expected<LogFile, report::Error> file = LogFile::open(path);
//   std::expected<std::string, report::Error> text = file->read_text();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "report/base/error.h"

namespace command {

// A line may hold this many bytes before its line feed (a carriage return
// that precedes the line feed counts among them); one byte more is an error.
inline constexpr std::size_t kMaxLineBytes = 65535;
// Bytes asked of the source per read.
inline constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;

// A source of raw bytes with the contract of read(2): fills at most `size`
// bytes of `buffer` and returns their count, 0 at end of input, or -1 with
// errno set. EINTR is retried by the reader.
using ByteSource = std::function<ssize_t(char* buffer, std::size_t size)>;

// Reads `source` to its end and returns the normalised text. `name` names
// the input in error texts; `size_hint` is the expected input size, reserved
// up front so that a regular file is read without reallocation. The text is
// read in place: bytes go straight from the source into the text's storage
// and are normalised there, so no line is copied twice.
//
// Errors: "read NAME: CAUSE" when the source fails, and
// "NAME: line too long (more than 65535 bytes)" as soon as that many bytes
// hold no line feed. No partial text is returned.
[[nodiscard]] std::expected<std::string, report::Error> read_lines(
    const ByteSource& source, std::string_view name, std::size_t size_hint = 0,
    std::size_t block = kReadBlockBytes);

// The log file, opened read-only on the path exactly as given. Move-only;
// the descriptor is closed by close(), never by a destructor, because the
// command ends with _exit.
class LogFile {
 public:
  // Errors: "open PATH: CAUSE".
  [[nodiscard]] static std::expected<LogFile, report::Error> open(std::string path);

  LogFile(LogFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LogFile& operator=(LogFile&&) = delete;

  // Reads the whole file with read_lines; a regular file's size is reserved.
  [[nodiscard]] std::expected<std::string, report::Error> read_text();
  // Closes the descriptor; a failure is ignored.
  void close() noexcept;

 private:
  LogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

// The description of an errno value in the form the error texts use:
// "no such file or directory".
std::string describe_errno(int error);

}  // namespace command
