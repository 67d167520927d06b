// Runs the command in the test's own process (command::run) with exactly
// the given arguments and environment (or the test's own platform) and the
// budget the test chooses; each stream goes to a memory file that is read
// back, or to a descriptor the test gives. The run's client is stopped
// before it returns: no sender thread is left, and an exchange still in
// flight is cut off.
//
//   InProcess result = run_command({.arguments = {"logreport", log}, .environment = env, .budget = 300ms});
//   EXPECT_EQ(result.err, "Failed to flush Sentry buffer within the expected time.\n");
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "command/run.h"
#include "report/client/client.h"
#include "tests/support/test_platform.h"

namespace test_support {

struct CommandRun {
  std::vector<std::string> arguments;    // element 0 included
  std::vector<std::string> environment;  // "NAME=VALUE" entries
  std::chrono::steady_clock::duration budget = command::kFlushBudget;
  int given_out = -1;  // the test's descriptor; -1: a memory file, read back
  int given_err = -1;
  // The test's own platform, whose environment then stands instead of
  // `environment`; null: one made from `environment`.
  const report::Platform* platform = nullptr;
};

struct InProcess {
  int status = -1;
  std::string out;  // what went to a memory file; empty for a given descriptor
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// What a memory file holds, from its start.
inline std::string memory_file_text(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

inline InProcess run_command(CommandRun run) {
  std::vector<char*> argv;
  for (std::string& argument : run.arguments) argv.push_back(argument.data());
  const int out = run.given_out >= 0 ? run.given_out : ::memfd_create("out", MFD_CLOEXEC);
  const int err = run.given_err >= 0 ? run.given_err : ::memfd_create("err", MFD_CLOEXEC);
  EXPECT_TRUE(out >= 0 && err >= 0);
  InProcess result;
  const report_test::TestPlatform own{report::Environment(std::move(run.environment))};
  const auto began = std::chrono::steady_clock::now();
  result.status = command::run(argv, run.platform != nullptr ? *run.platform : own, out, err, run.budget);
  result.took = std::chrono::steady_clock::now() - began;
  report::stop();
  if (run.given_out < 0) {
    result.out = memory_file_text(out);
    ::close(out);
  }
  if (run.given_err < 0) {
    result.err = memory_file_text(err);
    ::close(err);
  }
  return result;
}

}  // namespace test_support
