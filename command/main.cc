// logreport FILE: sends the whole text of a log file to the Sentry project
// named by SENTRY_DSN as one "info" message event, prints the event ID and
// gives delivery at most five seconds.
//
// Exit status: 1 for every stop before the report client has started, 0 for
// every run that got past the start, whatever became of the delivery.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command/line_reader.h"
#include "command/output.h"
#include "report/client/capture.h"
#include "report/client/client.h"

namespace {

constexpr auto kFlushBudget = std::chrono::seconds(5);

// describe_errno(ENOMEM), written out: the line that reports an allocation
// failure must not need memory of its own.
constexpr std::string_view kNoMemory = "cannot allocate memory";

// The program name as invoked, not shortened; a process started with an
// empty argument vector has none, and the usage line names the tool instead.
std::string_view program_name(int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : std::string_view("logreport");
}

// The value of SENTRY_DSN; unset and empty are the same.
std::optional<std::string_view> dsn_from_environment() {
  const char* value = std::getenv("SENTRY_DSN");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// Ends the process without running static destructors or library clean-up.
// After start the sender's background thread may still be inside an HTTP
// exchange; exit() would destroy objects that thread is using, and nothing
// may wait for it either. All our output went out through write(2) already,
// so there is nothing left to flush.
[[noreturn]] void end_process(int status) { ::_exit(status); }

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a file or socket of the run that became
  // standard output or error would receive the command's lines.
  command::open_standard_descriptors();
  command::ignore_output_signals();

  if (argc != 2) {
    command::print_error({"Usage: ", program_name(argc, argv), " <path to log file>"});
    end_process(1);
  }
  const char* const path = argv[1];

  // Until the client has started, running out of memory stops the run like
  // any other failure of the step it happens in, with that step's line.
  std::optional<command::LogFile> file;
  try {
    std::expected<command::LogFile, report::Error> opened = command::LogFile::open(path);
    if (!opened) {
      command::print_error({"Error opening file: ", opened.error().text()});
      end_process(1);
    }
    file.emplace(std::move(*opened));
  } catch (const std::bad_alloc&) {
    command::print_error({"Error opening file: open ", path, ": ", kNoMemory});
    end_process(1);
  }

  // Nothing is sent for a file that cannot be read to its end, not even the
  // lines read so far. The DSN is consulted only afterwards, so a bad file is
  // reported even when the variable is missing too.
  std::string text;
  try {
    std::expected<std::string, report::Error> read = file->read_text();
    if (!read) {
      command::print_error({"Error reading file: ", read.error().text()});
      end_process(1);
    }
    text = std::move(*read);
  } catch (const std::bad_alloc&) {
    command::print_error({"Error reading file: read ", path, ": ", kNoMemory});
    end_process(1);
  }

  const std::optional<std::string_view> dsn = dsn_from_environment();
  if (!dsn) {
    command::print_error("Error: SENTRY_DSN environment variable is not set.");
    end_process(1);
  }

  try {
    report::ClientSettings settings;  // every other setting at its default
    settings.dsn = *dsn;
    if (std::expected<void, report::Error> started = report::start(std::move(settings)); !started) {
      command::print_error({"Error initializing Sentry: ", started.error().text()});
      end_process(1);
    }
  } catch (const std::bad_alloc&) {
    command::print_error({"Error initializing Sentry: ", report::Error::kOutOfMemory});
    end_process(1);
  }

  // From here no early stop remains: the flush and then the close run on
  // every path, and neither capture nor flush throws. The capture stays in
  // main itself, so that the stack trace an empty log produces holds this
  // one frame.
  const std::optional<std::string> event_id = report::capture_message(std::move(text));
  if (event_id) {
    command::print_output({"Sent message to Sentry with event ID: ", *event_id});
  } else {
    command::print_error("Failed to send message to Sentry.");
  }

  if (report::flush(kFlushBudget)) {
    command::print_output("Sentry buffer flushed successfully.");
  } else {
    command::print_error("Failed to flush Sentry buffer within the expected time.");
  }

  file->close();
  end_process(0);
}
