#include "command/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace command {

void print_line(int fd, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;  // no memory for the line: the line is lost, the run goes on
  }
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

void print_output(std::string_view text) noexcept { print_line(STDOUT_FILENO, text); }

void print_error(std::string_view text) noexcept { print_line(STDERR_FILENO, text); }

void ignore_broken_pipes() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace command
