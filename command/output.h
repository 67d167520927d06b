// The command's output: every message is one line, written whole with a
// single write(2) and no buffer in between, so lines on standard output and
// standard error keep the order in which they were produced.
//
//   print_line(STDOUT_FILENO, "Sent message to Sentry with event ID: " + id);
#pragma once

#include <string_view>

namespace command {

// Writes `text` and a line feed to `fd` as one write (repeated only for an
// interrupted or short write). A failure to write is ignored: a closed or
// full output never stops the run.
void print_line(int fd, std::string_view text) noexcept;

// Lines for standard output (the ID and the flush success) and for standard
// error (everything else).
void print_output(std::string_view text) noexcept;
void print_error(std::string_view text) noexcept;

// Ignores SIGPIPE, so that writing to a closed pipe fails with EPIPE (which
// print_line ignores) instead of killing the process.
void ignore_broken_pipes() noexcept;

}  // namespace command
