// The command's output: every message is one line, written whole with
// writev(2) and no buffer in between, so lines on standard output and
// standard error keep the order in which they were produced, and never
// inside the HTTP debug output, which takes the same lock
// (report/platform/standard_output.h). A line is given in pieces, so that it
// needs no memory of its own: it goes out even when none can be had.
//
//   print_line(out, {"Sent message to Sentry with event ID: ", id});
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace command {

inline constexpr std::size_t kMaxLinePieces = 8;

// Writes the pieces and a line feed to `fd` as one write (repeated for an
// interrupted or short write, and after waiting while a non-blocking `fd`
// is full, as report::write_whole does). Allocates nothing. A failure to
// write is ignored: a closed or full output never stops the run. Pieces
// beyond kMaxLinePieces are left out.
void print_line(int fd, std::initializer_list<std::string_view> pieces) noexcept;

// Ignores SIGPIPE and SIGXFSZ, so that writing to a closed pipe, or past the
// file-size limit (ulimit -f), fails with EPIPE or EFBIG, which print_line
// ignores like any failed write, instead of killing the process.
void ignore_output_signals() noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or socket the run opens later becomes standard output or error
// and receives its lines. Where /dev/null cannot be opened, the rest stay
// closed: for want of descriptors, every later open of the run fails as
// well, so nothing can take their place; without /dev/null, something can.
void open_standard_descriptors() noexcept;

}  // namespace command
