#include "command/run.h"

#include <new>
#include <string_view>
#include <utility>

#include "command/output.h"
#include "report/client/capture.h"
#include "report/client/client.h"

namespace command {
namespace {

// describe_errno(ENOMEM), written out: the line that reports an allocation
// failure must not need memory of its own.
constexpr std::string_view kNoMemory = "cannot allocate memory";

// The program name as invoked, not shortened; a process started with an
// empty argument vector has none, and the usage line names the tool instead.
std::string_view program_name(std::span<char* const> arguments) {
  return !arguments.empty() && arguments[0] != nullptr ? std::string_view(arguments[0])
                                                       : std::string_view("logreport");
}

}  // namespace

std::expected<Run, int> Run::begin(std::span<char* const> arguments, const report::Platform& platform,
                                   Streams streams) {
  const auto fail = [&](std::initializer_list<std::string_view> line) {
    print_line(streams.err, line);
    return std::unexpected(1);
  };
  if (arguments.size() != 2) return fail({"Usage: ", program_name(arguments), " <path to log file>"});
  const char* const path = arguments[1];

  // Until the client has started, running out of memory stops the run like
  // any other failure of the step it happens in, with that step's line.
  std::optional<LogFile> file;
  try {
    std::expected<LogFile, report::Error> opened = LogFile::open(path);
    if (!opened) return fail({"Error opening file: ", opened.error().text()});
    file.emplace(std::move(*opened));
  } catch (const std::bad_alloc&) {
    return fail({"Error opening file: open ", path, ": ", kNoMemory});
  }
  // From here every early stop closes the file first.
  const auto fail_open = [&](std::initializer_list<std::string_view> line) {
    file->close();
    return fail(line);
  };

  // Nothing is sent for a file that cannot be read to its end, not even the
  // lines read so far. The DSN is consulted only afterwards, so a bad file is
  // reported even when the variable is missing too.
  std::string text;
  try {
    std::expected<std::string, report::Error> read = file->read_text();
    if (!read) return fail_open({"Error reading file: ", read.error().text()});
    text = std::move(*read);
  } catch (const std::bad_alloc&) {
    return fail_open({"Error reading file: read ", path, ": ", kNoMemory});
  }

  // Unset and empty are the same.
  const std::string_view dsn = platform.environment().value("SENTRY_DSN");
  if (dsn.empty()) return fail_open({"Error: SENTRY_DSN environment variable is not set."});

  try {
    report::ClientSettings settings;  // every other setting at its default
    settings.dsn = dsn;
    settings.http_debug.output = streams.err;
    if (std::expected<void, report::Error> started = report::start(std::move(settings), platform); !started) {
      return fail_open({"Error initializing Sentry: ", started.error().text()});
    }
  } catch (const std::bad_alloc&) {
    return fail_open({"Error initializing Sentry: ", report::Error::kOutOfMemory});
  }
  return Run(std::move(*file), std::move(text), streams);
}

// From here no early stop remains: the flush and then the close run on
// every path, and neither capture nor flush throws.
int Run::end(const std::optional<std::string>& event_id, std::chrono::steady_clock::duration budget) noexcept {
  if (event_id) {
    print_line(streams_.out, {"Sent message to Sentry with event ID: ", *event_id});
  } else {
    print_line(streams_.err, {"Failed to send message to Sentry."});
  }

  if (report::flush(budget)) {
    print_line(streams_.out, {"Sentry buffer flushed successfully."});
  } else {
    print_line(streams_.err, {"Failed to flush Sentry buffer within the expected time."});
  }

  file_.close();
  return 0;
}

int run(std::span<char* const> arguments, const report::Platform& platform, int out, int err,
        std::chrono::steady_clock::duration budget) {
  std::expected<Run, int> begun = Run::begin(arguments, platform, {.out = out, .err = err});
  if (!begun) return begun.error();
  return begun->end(report::capture_message(begun->take_text()), budget);
}

}  // namespace command
