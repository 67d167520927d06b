// The command in this process (command::run, with a budget of the test's
// choosing), and, where the process itself matters, the built binary as a
// subprocess with a controlled environment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/run_binary.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBinary = LOGREPORT_BINARY;

using test_support::LoopbackPort;
using test_support::Outcome;
using test_support::Stdout;

// Runs the binary with exactly `argv` (element 0 included) and `env`.
Outcome run_logreport(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      Stdout stdout_kind = Stdout::kCaptured) {
  return test_support::run_binary({.argv = argv, .env = env, .stdout_kind = stdout_kind});
}

using test_support::InProcess;

InProcess run_command(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                      std::chrono::steady_clock::duration budget = command::kFlushBudget) {
  return test_support::run_command({.arguments = std::move(arguments), .environment = environment, .budget = budget});
}

class CommandTest : public testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::vector<std::string> environment(std::optional<std::string> dsn) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SENTRY_RELEASE=command-test"};
    if (dsn) env.push_back("SENTRY_DSN=" + *dsn);
    // A sanitizer build of the binary reports the way the test run asks.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  test_support::TempDir dir_{"command"};
};

const std::string kLongLine(65535, 'x');

// Every stop before the client has started: status 1, one line on stderr,
// nothing on stdout.
TEST_F(CommandTest, EarlyStopsReportOnStandardErrorWithStatusOne) {
  const std::string log = write_file("app.log", "started\r\nready\n");
  const std::string too_long = write_file("long.log", kLongLine + "x\n");
  const std::string bin = kBinary;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::optional<std::string> dsn;
    std::string err;
  };
  const Case cases[] = {
      {"no argument vector", {}, "http://k@127.0.0.1:9/1", "Usage: logreport <path to log file>\n"},
      {"no argument", {bin}, "http://k@127.0.0.1:9/1", "Usage: " + bin + " <path to log file>\n"},
      {"two arguments", {bin, log, log}, "http://k@127.0.0.1:9/1",
       "Usage: " + bin + " <path to log file>\n"},
      {"program name as invoked", {"./odd dir/run me"}, std::nullopt,
       "Usage: ./odd dir/run me <path to log file>\n"},
      {"missing file reported before the missing DSN", {bin, dir_ / "none.log"}, std::nullopt,
       "Error opening file: open " + dir_ / "none.log" + ": no such file or directory\n"},
      {"path as passed, a dash is no option", {bin, "-h"}, std::nullopt,
       "Error opening file: open -h: no such file or directory\n"},
      {"directory", {bin, dir_.path()}, std::nullopt,
       "Error reading file: read " + dir_.path() + ": is a directory\n"},
      {"line of 65536 bytes", {bin, too_long}, std::nullopt,
       "Error reading file: " + too_long + ": line too long (more than 65535 bytes)\n"},
      {"DSN unset", {bin, log}, std::nullopt,
       "Error: SENTRY_DSN environment variable is not set.\n"},
      {"DSN empty", {bin, log}, "", "Error: SENTRY_DSN environment variable is not set.\n"},
      {"invalid scheme", {bin, log}, "ftp://public@127.0.0.1/1",
       "Error initializing Sentry: [Sentry] DsnParseError: invalid scheme\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InProcess result = run_command(c.argv, environment(c.dsn));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// The binary as the kernel starts it with no argument vector at all.
TEST_F(CommandTest, EmptyArgumentVectorIsAUsageError) {
  const Outcome result = run_logreport({}, environment("http://k@127.0.0.1:9/1"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(result.err, std::regex("Usage: .* <path to log file>\n")))
      << result.err;
}

TEST_F(CommandTest, UnreadableFileSendsNothing) {
  LoopbackPort service(/*listening=*/true);
  const std::string log = write_file("long.log", "fine\n" + kLongLine + "\r\n");
  const InProcess result = run_command({kBinary, log}, environment(service.dsn()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error reading file: " + log + ": line too long (more than 65535 bytes)\n");
  EXPECT_FALSE(service.was_contacted());
}

// With a service that refuses connections the event is still handed over:
// the ID line and the flush line on stdout, nothing on stderr, status 0.
TEST_F(CommandTest, RunPastStartExitsZeroWithIdAndFlushLines) {
  LoopbackPort refused(/*listening=*/false);
  const std::regex expected_out(
      "Sent message to Sentry with event ID: [0-9a-f]{32}\n"
      "Sentry buffer flushed successfully\\.\n");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"ordinary log", "2024-03-05 14:07:09 INFO started\r\n2024-03-05 14:07:10 WARN slow\n"},
      {"longest line", kLongLine + "\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InProcess result = run_command({kBinary, write_file("run.log", c.bytes)}, environment(refused.dsn()));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(std::regex_match(result.out, expected_out)) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// Output that cannot be written is ignored: neither a closed pipe (SIGPIPE)
// nor a full device stops the run or changes its status.
TEST_F(CommandTest, UnwritableStandardOutputIsIgnored) {
  LoopbackPort refused(/*listening=*/false);
  const std::string log = write_file("app.log", "line\n");
  for (Stdout kind : {Stdout::kClosedPipe, Stdout::kDevFull}) {
    SCOPED_TRACE(kind == Stdout::kClosedPipe ? "closed pipe" : "/dev/full");
    const Outcome result = run_logreport({kBinary, log}, environment(refused.dsn()), kind);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

// A service that takes the connection but never answers: the flush budget
// runs out, the run still ends with status 0, and it does not wait for the
// exchange that is still in flight (its own limit is far longer). The
// binary's own 5 s are the fault matrix's to time.
TEST_F(CommandTest, FlushTimeOutEndsTheRunPromptlyWithStatusZero) {
  LoopbackPort silent(/*listening=*/true);
  const std::string log = write_file("app.log", "line\n");
  constexpr auto kBudget = 300ms;
  const InProcess result = run_command({kBinary, log}, environment(silent.dsn()), kBudget);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_match(result.out,
                               std::regex("Sent message to Sentry with event ID: [0-9a-f]{32}\n")))
      << result.out;
  EXPECT_EQ(result.err, "Failed to flush Sentry buffer within the expected time.\n");
  EXPECT_GE(result.took, kBudget);
  EXPECT_LT(result.took, kBudget + 3s);
  EXPECT_TRUE(silent.was_contacted());
}

// The run on a platform that fails what the system can fail.
class CommandRun : public CommandTest {
 protected:
  InProcess run_on(const report_test::TestPlatform& platform, std::chrono::steady_clock::duration budget) {
    return test_support::run_command(
        {.arguments = {kBinary, write_file("app.log", "line\n")}, .environment = {}, .budget = budget, .platform = &platform});
  }
};

// Without random bytes there is no event ID, and an event without one would
// be taken for a repeat: it is dropped before anything is sent, and the
// flush has nothing to wait for.
TEST_F(CommandRun, NoRandomBytesDropsTheEvent) {
  LoopbackPort listening(/*listening=*/true);
  report_test::TestPlatform platform(report::Environment(environment(listening.dsn())));
  platform.random_bytes.emplace();
  const InProcess result = run_on(platform, 1s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Sentry buffer flushed successfully.\n");
  EXPECT_EQ(result.err, "Failed to send message to Sentry.\n");
  EXPECT_FALSE(listening.was_contacted());
}

// No thread to be had: the flush sends on the caller's thread, and says it
// flushed only when the exchange ended within the budget.
TEST_F(CommandRun, WithoutASenderThreadTheFlushSendsItself) {
  const std::regex id_line("Sent message to Sentry with event ID: [0-9a-f]{32}\n");
  LoopbackPort refused(/*listening=*/false);
  report_test::TestPlatform refusing(report::Environment(environment(refused.dsn())));
  refusing.threads_allowed = 0;
  const InProcess dealt_with = run_on(refusing, 1s);
  EXPECT_EQ(dealt_with.status, 0);
  EXPECT_TRUE(std::regex_search(dealt_with.out, id_line)) << dealt_with.out;
  EXPECT_TRUE(dealt_with.out.ends_with("Sentry buffer flushed successfully.\n")) << dealt_with.out;
  EXPECT_EQ(dealt_with.err, "");
  EXPECT_EQ(refusing.threads_refused(), 1u) << "the sender asks the platform for its thread";

  LoopbackPort silent(/*listening=*/true);
  report_test::TestPlatform waiting(report::Environment(environment(silent.dsn())));
  waiting.threads_allowed = 0;
  constexpr auto kBudget = 300ms;
  const InProcess cut = run_on(waiting, kBudget);
  EXPECT_EQ(cut.status, 0);
  EXPECT_TRUE(std::regex_match(cut.out, id_line)) << cut.out;
  EXPECT_EQ(cut.err, "Failed to flush Sentry buffer within the expected time.\n");
  EXPECT_LT(cut.took, kBudget + 3s) << "the exchange in flight is ended by the budget";
  EXPECT_TRUE(silent.was_contacted());
}

}  // namespace
