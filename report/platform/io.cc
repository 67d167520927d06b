#include "report/platform/io.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace report::io {

ssize_t read_some(int fd, void* data, std::size_t size) noexcept {
  return retry_interrupted([&] { return ::read(fd, data, size); });
}

namespace {

// `read_piece(at, left, done)` until `size` bytes have come or it reports the end.
template <typename Read>
ssize_t fill(void* data, std::size_t size, Read read_piece) noexcept {
  auto* bytes = static_cast<char*>(data);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = retry_interrupted([&] { return read_piece(bytes + filled, size - filled, filled); });
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace

ssize_t read_full(int fd, void* data, std::size_t size) noexcept {
  return fill(data, size, [fd](char* at, std::size_t left, std::size_t) { return ::read(fd, at, left); });
}

ssize_t pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) noexcept {
  return fill(data, size, [fd, offset](char* at, std::size_t left, std::size_t done) {
    return ::pread(fd, at, left, static_cast<off_t>(offset + done));
  });
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    // Rounded up, so that the wait never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const auto wait = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    const int ready = ::poll(fds, count, wait);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

}  // namespace report::io
