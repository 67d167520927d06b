#include "report/platform/standard_output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "report/platform/io.h"

namespace report {
namespace {

// Until writable (or an error the next write reports), or false once the
// stall limit has passed without it.
bool wait_writable(int fd, std::chrono::steady_clock::time_point give_up) {
  pollfd wanted{fd, POLLOUT, 0};
  return io::poll_until(&wanted, 1, give_up) > 0;
}

}  // namespace

bool write_whole(int fd, iovec* parts, std::size_t count) noexcept {
  static std::mutex writers;
  std::lock_guard lock(writers);
  auto give_up = std::chrono::steady_clock::now() + kOutputStallLimit;
  while (count > 0 && parts->iov_len == 0) {
    ++parts;
    --count;
  }
  while (count > 0) {
    const ssize_t written = io::retry_interrupted(
        [&] { return ::writev(fd, parts, static_cast<int>(std::min<std::size_t>(count, IOV_MAX))); });
    if (written < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, give_up)) continue;
      return false;
    }
    if (written == 0) return false;
    give_up = std::chrono::steady_clock::now() + kOutputStallLimit;
    // Skip what went out; a short write resumes inside a piece.
    auto done = static_cast<std::size_t>(written);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return true;
}

}  // namespace report
