// Writes to the process's standard output and standard error, shared by the
// command's lines and the HTTP debug output: whatever one call hands over
// goes out whole, and never with another writer's bytes in the middle of
// it, since every such write holds one process-wide lock.
//
//   iovec parts[] = {{text, size}, {newline, 1}};
//   write_whole(STDERR_FILENO, parts, 2);
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>

namespace report {

// How long a write waits for a full non-blocking descriptor to take another
// byte before the rest is given up.
inline constexpr std::chrono::milliseconds kOutputStallLimit = std::chrono::seconds(5);

// Writes every byte of `parts` to `fd`, in order. Resumes after an
// interrupted or short write, and on a non-blocking descriptor that is full
// (EAGAIN) waits until it can take more, for at most kOutputStallLimit
// without progress. Any other failure (a closed descriptor, a reader gone,
// a full device, a file-size limit) ends it: false, with the rest unwritten.
// Changes `parts` as it goes. Allocates nothing.
bool write_whole(int fd, iovec* parts, std::size_t count) noexcept;

}  // namespace report
