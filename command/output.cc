#include "command/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report/platform/standard_output.h"

namespace command {

void print_line(int fd, std::initializer_list<std::string_view> pieces) noexcept {
  static constexpr char kLineFeed = '\n';
  iovec parts[kMaxLinePieces + 1];
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (count == kMaxLinePieces) break;
    if (piece.empty()) continue;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  parts[count++] = {const_cast<char*>(&kLineFeed), 1};
  (void)report::write_whole(fd, parts, count);
}

void open_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Not close-on-exec: a child the run starts gets it as its own.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    // Open gives the lowest free descriptor, this one, as those below are
    // open by now.
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void ignore_output_signals() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace command
