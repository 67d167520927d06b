// The platform seam: everything the client asks of the system about the
// process it runs in, behind one interface. The client's code above this
// layer never calls the system for these facts itself; it asks the
// Platform that start was given. SystemPlatform (system_platform.h) is the
// real one, and main makes it; a test hands in its own, with a fixed clock
// and zone, scripted random bytes, a thread start that fails, recorded
// program runs.
//
//   SystemPlatform platform(Environment::of_process());   // main
//   start(settings, platform);                            // client.h
//   platform.monotonic_now() + budget                     // a deadline
//
// What it covers: the environment, the wall clock and the local zone, the
// monotonic clock of every budget, random bytes, the host name, starting a
// thread, running a program (git), forking a child (the symbolizer's), the
// program's own image and the processors it may run on.
//
// A Platform outlives every client started with it and every thread it
// started: the sender's thread keeps using it until stop ends it, or the
// process does.
//
// Forking in a threaded process. The symbolizer forks while another thread
// of ours (the sender's) may hold locks, and its child then allocates
// (libdw does). That is safe with glibc: its fork takes every malloc
// arena's lock before the child is made and sets them anew in the child,
// so no allocation there meets a lock another thread held. Any other lock
// the child could meet held (the loader's, were an exception unwound
// there) costs no more than the child: one stuck is killed at its time
// limit, and the stack then says less.
#pragma once

#include <link.h>
#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "report/base/error.h"
#include "report/base/time_point.h"
#include "report/platform/environment.h"

namespace report {

// The main program as the loader mapped it.
struct ProgramImage {
  std::uintptr_t bias = 0;  // what the loader added to every address of the file
  std::span<const ElfW(Phdr)> headers;
};

// What a program run with its output captured came to.
struct ProgramOutput {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out;  // its standard output; its standard error is dropped
};

// A thread the platform started, owned by whoever started it: joined, or
// detached to run until the process ends. A handle that goes while the
// thread was neither detaches it.
class ThreadHandle {
 public:
  ThreadHandle() noexcept = default;
  explicit ThreadHandle(pthread_t id) noexcept : id_(id) {}
  ThreadHandle(ThreadHandle&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      detach();
      id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
  }
  ~ThreadHandle() { detach(); }

  bool joinable() const noexcept { return id_.has_value(); }
  // Waits for the thread to end.
  void join() noexcept {
    if (id_) pthread_join(*std::exchange(id_, std::nullopt), nullptr);
  }
  void detach() noexcept {
    if (id_) pthread_detach(*std::exchange(id_, std::nullopt));
  }

 private:
  std::optional<pthread_t> id_;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The environment the run was started with (environment.h).
  virtual const Environment& environment() const noexcept = 0;

  // The wall clock, for rate limits and the sampling seed.
  virtual std::chrono::system_clock::time_point wall_now() const noexcept = 0;
  // The wall clock in the process's local time zone (TZ honoured), with the
  // zone's offset at that instant: an event's timestamp, an upload's sent_at.
  virtual TimePoint local_now() const noexcept = 0;
  // The clock every budget and deadline is measured on.
  virtual std::chrono::steady_clock::time_point monotonic_now() const noexcept = 0;

  // Fills all of `bytes` from the kernel's random source; false when it
  // gives fewer.
  [[nodiscard]] virtual bool fill_random(std::span<unsigned char> bytes) const noexcept = 0;

  // The machine's host name as the system reported it when the platform was
  // made; empty when it could not be read.
  virtual std::string_view host_name() const noexcept = 0;

  // Starts `work` on a thread of its own, with a stack of `stack_bytes`
  // (0: the system's default). Fails when the system refuses a thread
  // (RLIMIT_NPROC, a container's pids.max) or for want of memory. No
  // exception leaves `work`: one that would ends the thread, silently.
  virtual std::expected<ThreadHandle, Error> start_thread(std::function<void()> work,
                                                          std::size_t stack_bytes = 0) const noexcept = 0;

  // Runs `program` (a path) with `argv` (null-terminated), `environment` as
  // its own, no shell, standard input from /dev/null, in the current
  // directory, and waits for it to end. nullopt when it cannot be started.
  virtual std::optional<ProgramOutput> run_program(const std::string& program, char* const argv[],
                                                   const Environment& environment) const = 0;

  // fork(2): the child's pid in the parent, 0 in the child, -1 with errno
  // set when there is no child. The child may use only what is safe after a
  // fork in a threaded process (see above) and ends with _exit.
  virtual pid_t fork_process() const noexcept = 0;

  // The main program's image, from the loader's list (which names it first).
  virtual ProgramImage program_image() const noexcept = 0;
  // Paths that may name the program's own file, in the order to try them:
  // /proc/self/exe, then the path it was started by (AT_EXECFN); an entry
  // may be null. Which one is the program is for the caller to prove.
  virtual std::array<const char*, 2> program_paths() const noexcept = 0;

  // Processors this process may run on: its affinity mask, which a
  // container or `taskset` narrows below the machine's count. At least 1.
  virtual std::int64_t usable_processors() const noexcept = 0;
  // Live threads of the process, at least 1: the caller is one.
  virtual std::int64_t live_threads() const noexcept = 0;
};

}  // namespace report
