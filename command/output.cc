#include "command/output.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace command {

void print_line(int fd, std::initializer_list<std::string_view> pieces) noexcept {
  static constexpr char kLineFeed = '\n';
  iovec parts[kMaxLinePieces + 1];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (count == static_cast<int>(kMaxLinePieces)) break;
    if (piece.empty()) continue;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  parts[count++] = {const_cast<char*>(&kLineFeed), 1};

  iovec* next = parts;
  while (count > 0) {
    ssize_t written = ::writev(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    // Skip what went out; a short write resumes inside a piece.
    while (count > 0 && static_cast<std::size_t>(written) >= next->iov_len) {
      written -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= static_cast<std::size_t>(written);
    }
  }
}

void print_output(std::initializer_list<std::string_view> pieces) noexcept {
  print_line(STDOUT_FILENO, pieces);
}

void print_error(std::initializer_list<std::string_view> pieces) noexcept {
  print_line(STDERR_FILENO, pieces);
}

void ignore_broken_pipes() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace command
