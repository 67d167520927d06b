#include "report/client/release.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report/base/ascii.h"
#include "report/base/io.h"

namespace report {
namespace {

// Closes the descriptor it holds when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct RunResult {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs `program` with `argv` in the current directory and with `environment`
// as its own, no shell, stdin from /dev/null, and collects its standard output; standard
// error is captured too and dropped, so nothing reaches the user. Waits as
// long as the program runs. nullopt when it cannot be started.
std::optional<RunResult> run_captured(const std::string& program, char* const argv[],
                                     const Environment& environment) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so no other child of this process inherits them.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.entries());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  out_write.reset();
  err_write.reset();

  // Drain both pipes together, so a child that fills one is never stuck.
  RunResult result;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (io::retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = io::read_some(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        p.fd = -1;  // poll skips negative descriptors
        --open_count;
      } else if (&p == &fds[0]) {
        result.out.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  int status;
  if (io::retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) < 0) return std::nullopt;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> release_from_git(const Environment& environment) {
  const std::optional<std::string_view> path = environment.find("PATH");
  if (!path) return std::nullopt;
  std::optional<std::string> git = find_on_path("git", *path);
  if (!git) return std::nullopt;
  char arg0[] = "git", arg1[] = "describe", arg2[] = "--long", arg3[] = "--always", arg4[] = "--dirty";
  char* const argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
  std::optional<RunResult> run = run_captured(*git, argv, environment);
  if (!run || run->status != 0) return std::nullopt;
  return std::string(ascii::trim(run->out, ascii::kSpace));
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name, std::string_view path) {
  if (path.empty()) return std::nullopt;
  for (;;) {
    std::size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir = entry.empty() ? "." : std::string(entry);
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) {
      if (!dir.starts_with('/')) return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::string detect_release(const Environment& environment, std::string_view recorded_revision) {
  for (std::string_view name : kReleaseVariables) {
    if (const std::string_view value = environment.value(name); !value.empty()) return std::string(value);
  }
  if (!recorded_revision.empty()) return std::string(recorded_revision);
  return release_from_git(environment).value_or("");
}

}  // namespace report
