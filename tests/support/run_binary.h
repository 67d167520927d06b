// Runs a built program as a child process with exactly the given argument
// vector and environment, and collects both output streams until it exits.
// A run past the limit is killed and counts as a test failure.
//
//   Outcome result = run_binary({.argv = {LOGREPORT_BINARY, log}, .env = env});
//   EXPECT_EQ(result.status, 0);
//   EXPECT_EQ(result.err, "");
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// Where the child's standard output goes.
enum class Stdout {
  kCaptured,    // a pipe the parent reads
  kClosedPipe,  // a pipe whose reading end the parent has closed
  kClosed,      // no descriptor 1 at all
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kGiven,       // Launch::given_stdout
};

// Where the child's standard error goes.
enum class Stderr {
  kCaptured,  // a pipe the parent reads
  kClosed,    // no descriptor 2 at all
  kGiven,     // Launch::given_stderr
};

struct Launch {
  std::vector<std::string> argv;  // element 0 included; argv[0] is not the path run
  std::vector<std::string> env;
  Stdout stdout_kind = Stdout::kCaptured;
  Stderr stderr_kind = Stderr::kCaptured;
  int given_stdout = -1;  // the caller's descriptor, with Stdout::kGiven
  int given_stderr = -1;  // the caller's descriptor, with Stderr::kGiven
  bool stdin_closed = false;  // no descriptor 0 (else the parent's)
  bool as_nobody = false;  // drop to uid/gid 65534 in the child before exec
  const char* program = LOGREPORT_BINARY;
  std::chrono::seconds limit = std::chrono::seconds(30);
};

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};  // from fork to the child's exit
  long max_rss_kib = 0;                  // the child's peak resident set
};

// fork+exec rather than posix_spawn because a run may need to drop
// privileges; the child only makes async-signal-safe calls, so forking from
// several threads is fine.
inline Outcome run_binary(const Launch& launch) {
  using Clock = std::chrono::steady_clock;
  Outcome result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  const int dev_full = launch.stdout_kind == Stdout::kDevFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
  std::vector<char*> args, envp;
  for (const std::string& arg : launch.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : launch.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    switch (launch.stdout_kind) {
      case Stdout::kCaptured:
      case Stdout::kClosedPipe: dup2(out_pipe[1], STDOUT_FILENO); break;
      case Stdout::kClosed: close(STDOUT_FILENO); break;
      case Stdout::kDevFull: dup2(dev_full, STDOUT_FILENO); break;
      case Stdout::kGiven: dup2(launch.given_stdout, STDOUT_FILENO); break;
    }
    switch (launch.stderr_kind) {
      case Stderr::kCaptured: dup2(err_pipe[1], STDERR_FILENO); break;
      case Stderr::kClosed: close(STDERR_FILENO); break;
      case Stderr::kGiven: dup2(launch.given_stderr, STDERR_FILENO); break;
    }
    if (launch.stdin_closed) close(STDIN_FILENO);
    // Nothing of the test process beyond 0-2: a descriptor limit counts
    // from the lowest free one.
    close_range(3, ~0u, 0);
    if (launch.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execve(launch.program, args.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (dev_full >= 0) close(dev_full);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // Only the pipes the child holds are read; the others are closed at once.
  std::vector<pollfd> open_fds;
  if (launch.stderr_kind == Stderr::kCaptured) {
    open_fds.push_back({err_pipe[0], POLLIN, 0});
  } else {
    close(err_pipe[0]);
  }
  if (launch.stdout_kind == Stdout::kCaptured) {
    open_fds.push_back({out_pipe[0], POLLIN, 0});
  } else {
    close(out_pipe[0]);
  }
  const auto deadline = started + launch.limit;
  while (!open_fds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << launch.program << " did not finish within " << launch.limit.count() << " s";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(open_fds.data(), open_fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (auto it = open_fds.begin(); it != open_fds.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char buffer[65536];
      const ssize_t got = read(it->fd, buffer, sizeof buffer);
      if (got > 0) {
        (it->fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        ++it;
      } else {
        close(it->fd);
        it = open_fds.erase(it);
      }
    }
  }
  for (const pollfd& fd : open_fds) close(fd.fd);
  int wait_status = 0;
  rusage usage{};
  while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

}  // namespace test_support
