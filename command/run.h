// The command's run, step by step: argument, open, read, SENTRY_DSN, start,
// capture, flush, close. Everything it touches of the system comes in as a
// value: the arguments, the platform (report/platform/platform.h, with the
// environment), the two output descriptors and the flush budget, so that a
// test can run the whole command in its own process.
//
//   int status = command::run(arguments, platform, STDOUT_FILENO, STDERR_FILENO, kFlushBudget);
//
// The binary's main makes the same run in its two halves, with the capture
// between them on a line of its own: an empty log's event carries the stack
// of that call, which must be main's.
//
//   std::expected<Run, int> begun = Run::begin(arguments, platform, streams);
//   if (!begun) return begun.error();
//   std::optional<std::string> id = report::capture_message(begun->take_text());
//   return begun->end(id, budget);
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "command/line_reader.h"
#include "report/platform/platform.h"

namespace command {

// What a run of the binary gives the client to deliver the event.
inline constexpr std::chrono::seconds kFlushBudget{5};

// Where the command's lines go: the ID and the flush success to `out`,
// every other line, and the client's HTTP debug output, to `err`.
struct Streams {
  int out = 1;
  int err = 2;
};

class Run {
 public:
  // Checks the arguments (the program name, then exactly one path), opens
  // and reads the file, takes SENTRY_DSN from the platform's environment
  // and starts the client with it and the platform, which must outlive it. The first step that fails writes its line to
  // streams.err and gives the exit status, 1; the file is closed then.
  // Never throws: running out of memory stops the step it happens in.
  [[nodiscard]] static std::expected<Run, int> begin(std::span<char* const> arguments,
                                                     const report::Platform& platform, Streams streams);

  Run(Run&&) noexcept = default;

  // The log text, for the capture; once.
  std::string take_text() noexcept { return std::move(text_); }

  // After the capture: the ID line (or the line saying that the event was
  // dropped), the flush within `budget` and its line, the close of the
  // file. The exit status, 0 on every path.
  int end(const std::optional<std::string>& event_id, std::chrono::steady_clock::duration budget) noexcept;

 private:
  Run(LogFile file, std::string text, Streams streams) noexcept
      : file_(std::move(file)), text_(std::move(text)), streams_(streams) {}

  LogFile file_;
  std::string text_;
  Streams streams_;
};

// The whole run: begin, the capture, end. The exit status; the process is
// left running (the binary's main ends it with _exit).
int run(std::span<char* const> arguments, const report::Platform& platform, int out, int err,
        std::chrono::steady_clock::duration budget);

}  // namespace command
