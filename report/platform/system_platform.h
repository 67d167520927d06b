// The real platform: the process's own environment, clocks, random source,
// host name, threads, children and image (platform.h says what each is).
//
//   SystemPlatform platform(Environment::of_process());   // main, once
#pragma once

#include <climits>

#include "report/platform/platform.h"

namespace report {

class SystemPlatform final : public Platform {
 public:
  // Reads the host name now, into a buffer of its own: nothing is allocated.
  explicit SystemPlatform(Environment environment) noexcept;
  SystemPlatform(const SystemPlatform&) = delete;
  SystemPlatform& operator=(const SystemPlatform&) = delete;

  const Environment& environment() const noexcept override { return environment_; }
  std::chrono::system_clock::time_point wall_now() const noexcept override;
  TimePoint local_now() const noexcept override;
  std::chrono::steady_clock::time_point monotonic_now() const noexcept override;
  // getrandom, else /dev/urandom, for kernels without the call (ENOSYS) and
  // sandboxes that forbid it (EPERM).
  bool fill_random(std::span<unsigned char> bytes) const noexcept override;
  std::string_view host_name() const noexcept override { return host_name_; }
  std::expected<ThreadHandle, Error> start_thread(std::function<void()> work, std::size_t stack_bytes) const noexcept override;
  // Both pipes (output, and the dropped standard error) are drained
  // together, so a child that fills one is never stuck; waits as long as the
  // child runs.
  std::optional<ProgramOutput> run_program(const std::string& program, char* const argv[],
                                           const Environment& environment) const override;
  pid_t fork_process() const noexcept override;
  ProgramImage program_image() const noexcept override;
  std::array<const char*, 2> program_paths() const noexcept override;
  std::int64_t usable_processors() const noexcept override;
  std::int64_t live_threads() const noexcept override;

 private:
  Environment environment_;
  char host_name_[HOST_NAME_MAX + 1] = {};
};

}  // namespace report
