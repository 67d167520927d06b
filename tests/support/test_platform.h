// A platform for tests: the real one, with whatever a test fixes, scripts
// or makes fail. Every field is set before the platform is handed to start
// and read under its lock afterwards.
//
//   TestPlatform platform({"SENTRY_DSN=http://key@127.0.0.1:9/1"});
//   platform.fixed_time = report::TimePoint{1'700'000'000, 5, 3'600};
//   platform.threads_allowed = 0;   // no thread to be had
//   ASSERT_TRUE(report::start(settings, platform));
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report/platform/system_platform.h"

namespace report_test {

class TestPlatform final : public report::Platform {
 public:
  explicit TestPlatform(report::Environment environment = {}) : real_(std::move(environment)) {}
  TestPlatform(std::initializer_list<std::string_view> entries) : real_(report::Environment(entries)) {}

  // What a run of the program was asked for.
  struct ProgramRun {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };

  // Fixed: the wall clock and its zone (wall_now follows it).
  std::optional<report::TimePoint> fixed_time;
  // How far the monotonic clock runs ahead of the real one. Moving it on
  // lets time pass at once: a budget used up while an exchange waits.
  std::atomic<std::chrono::nanoseconds> monotonic_ahead{std::chrono::nanoseconds(0)};
  // Random bytes handed out in order; once they are used up, none.
  mutable std::optional<std::deque<unsigned char>> random_bytes;  // guarded by the lock once in use
  std::optional<std::string> host;
  std::optional<std::int64_t> processors;
  // How many thread starts the system allows from now on; every later one
  // is refused, as at a process limit. And whether it refuses every fork.
  mutable std::atomic<long> threads_allowed{std::numeric_limits<long>::max()};
  std::atomic<bool> refuse_fork{false};
  // Runs of a program are recorded, and answered with `program_output`
  // when it is set instead of being made.
  std::optional<report::ProgramOutput> program_output;

  std::vector<ProgramRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t threads_started() const noexcept { return threads_started_.load(); }
  std::size_t threads_refused() const noexcept { return threads_refused_.load(); }

  const report::Environment& environment() const noexcept override { return real_.environment(); }
  std::chrono::system_clock::time_point wall_now() const noexcept override {
    if (!fixed_time) return real_.wall_now();
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(fixed_time->unix_seconds) + std::chrono::nanoseconds(fixed_time->nanoseconds)));
  }
  report::TimePoint local_now() const noexcept override { return fixed_time ? *fixed_time : real_.local_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const noexcept override {
    return real_.monotonic_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(monotonic_ahead.load());
  }
  bool fill_random(std::span<unsigned char> bytes) const noexcept override {
    if (!random_bytes) return real_.fill_random(bytes);
    std::lock_guard lock(mutex_);
    if (random_bytes->size() < bytes.size()) return false;
    for (unsigned char& byte : bytes) {
      byte = random_bytes->front();
      random_bytes->pop_front();
    }
    return true;
  }
  std::string_view host_name() const noexcept override { return host ? std::string_view(*host) : real_.host_name(); }
  std::expected<report::ThreadHandle, report::Error> start_thread(std::function<void()> work,
                                                                  std::size_t stack_bytes) const noexcept override {
    if (threads_allowed.fetch_sub(1) <= 0) {
      threads_allowed.store(0);
      ++threads_refused_;
      return std::unexpected(report::Error("the system refuses another thread"));
    }
    ++threads_started_;
    return real_.start_thread(std::move(work), stack_bytes);
  }
  std::optional<report::ProgramOutput> run_program(const std::string& program, char* const argv[],
                                                   const report::Environment& environment) const override {
    ProgramRun run{.program = program, .arguments = {}, .environment = {}};
    for (char* const* arg = argv; *arg != nullptr; ++arg) run.arguments.emplace_back(*arg);
    for (char* const* entry = environment.entries(); *entry != nullptr; ++entry) run.environment.emplace_back(*entry);
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(std::move(run));
    }
    if (program_output) return program_output;
    return real_.run_program(program, argv, environment);
  }
  pid_t fork_process() const noexcept override {
    if (refuse_fork) {
      errno = EAGAIN;
      return -1;
    }
    return real_.fork_process();
  }
  report::ProgramImage program_image() const noexcept override { return real_.program_image(); }
  std::array<const char*, 2> program_paths() const noexcept override { return real_.program_paths(); }
  std::int64_t usable_processors() const noexcept override {
    return processors ? *processors : real_.usable_processors();
  }
  std::int64_t live_threads() const noexcept override { return real_.live_threads(); }

 private:
  report::SystemPlatform real_;
  mutable std::mutex mutex_;
  mutable std::vector<ProgramRun> runs_;  // guarded by mutex_
  mutable std::atomic<std::size_t> threads_started_{0};
  mutable std::atomic<std::size_t> threads_refused_{0};
};

}  // namespace report_test
