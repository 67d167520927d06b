// Reads, writes and waits on descriptors, retried while a signal interrupts
// them: an interrupted call (EINTR) is made again, and any other result
// comes back as the call gave it, errno included, so the caller's error
// text still names the cause.
//
//   ssize_t got = io::read_some(fd, buffer, sizeof buffer);  // never EINTR
//   if (io::read_full(fd, bytes, size) != size) ...           // short only at the end
//   int pid = io::retry_interrupted([&] { return ::waitpid(child, &status, 0); });
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace report::io {

// `call()`, made again while it fails with EINTR; its result otherwise. For
// calls that return a negative number on failure and set errno.
template <typename Call>
auto retry_interrupted(Call&& call) noexcept(noexcept(call())) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// read(2): the count, 0 at the end, or -1 with errno set.
ssize_t read_some(int fd, void* data, std::size_t size) noexcept;

// Reads until `size` bytes have come or the file ends: the count, short
// only at the end, or -1 with errno set when a read fails.
ssize_t read_full(int fd, void* data, std::size_t size) noexcept;

// The same at `offset`, with pread(2): the descriptor's position stays.
ssize_t pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) noexcept;

// Writes all of `bytes`; false when a write fails (errno set) or takes
// nothing.
bool write_all(int fd, std::string_view bytes) noexcept;

// poll(2) until `deadline`: above 0 when a descriptor is ready, 0 once the
// deadline has passed, -1 with errno set on an error. An interrupted wait
// goes on with the time that is left.
int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace report::io
