// The command's output: every message is one line, written whole with a
// single writev(2) and no buffer in between, so lines on standard output and
// standard error keep the order in which they were produced. A line is
// given in pieces, so that it needs no memory of its own: it goes out even
// when none can be had.
//
//   print_output({"Sent message to Sentry with event ID: ", id});
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace command {

inline constexpr std::size_t kMaxLinePieces = 8;

// Writes the pieces and a line feed to `fd` as one write (repeated only for
// an interrupted or short write). Allocates nothing. A failure to write is
// ignored: a closed or full output never stops the run. Pieces beyond
// kMaxLinePieces are left out.
void print_line(int fd, std::initializer_list<std::string_view> pieces) noexcept;

// Lines for standard output (the ID and the flush success) and for standard
// error (everything else).
void print_output(std::initializer_list<std::string_view> pieces) noexcept;
void print_error(std::initializer_list<std::string_view> pieces) noexcept;
inline void print_output(std::string_view text) noexcept { print_output({text}); }
inline void print_error(std::string_view text) noexcept { print_error({text}); }

// Ignores SIGPIPE, so that writing to a closed pipe fails with EPIPE (which
// print_line ignores) instead of killing the process.
void ignore_broken_pipes() noexcept;

}  // namespace command
