// logreport FILE: sends the whole text of a log file to the Sentry project
// named by SENTRY_DSN as one "info" message event, prints the event ID and
// gives delivery at most five seconds (command/run.h has the run itself).
//
// Ends with _exit, never exit(): the sender's background thread may still be
// inside an HTTP exchange, and static destructors would pull its objects away.
// Every line went out through write(2) already; nothing is left to flush.

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "command/output.h"
#include "command/run.h"
#include "report/client/capture.h"
#include "report/platform/system_platform.h"

int main(int argc, char** argv) {
  // Before anything is opened: a file or socket of the run that became
  // standard output or error would receive the command's lines.
  command::open_standard_descriptors();
  command::ignore_output_signals();
  // Lives until _exit: the client and its sender's thread use it to the end.
  const report::SystemPlatform platform(report::Environment::of_process());
  std::expected<command::Run, int> run = command::Run::begin({argv, static_cast<std::size_t>(argc)}, platform,
                                                             {.out = STDOUT_FILENO, .err = STDERR_FILENO});
  if (!run) ::_exit(run.error());
  // The capture stays in main itself: an empty log's stack trace is this one frame.
  const std::optional<std::string> event_id = report::capture_message(run->take_text());
  ::_exit(run->end(event_id, command::kFlushBudget));
}
