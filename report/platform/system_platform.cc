#include "report/platform/system_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "report/platform/io.h"

namespace report {
namespace {

// Closes the descriptor it holds when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// All of `bytes` from /dev/urandom.
bool read_urandom(std::span<unsigned char> bytes) noexcept {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const ssize_t filled = io::read_full(fd, bytes.data(), bytes.size());
  ::close(fd);
  return filled == static_cast<ssize_t>(bytes.size());
}

int take_main_program(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto& image = *static_cast<ProgramImage*>(data);
  image.bias = info->dlpi_addr;
  image.headers = {info->dlpi_phdr, info->dlpi_phnum};
  return 1;  // the loader lists the main program first
}

// The thread's start: runs the work it was given and deletes it.
void* run_work(void* data) noexcept {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  try {
    (*work)();
  } catch (...) {
  }
  return nullptr;
}

Error thread_error(int code) {
  return code == ENOMEM ? Error::out_of_memory() : Error("the system refuses another thread");
}

}  // namespace

SystemPlatform::SystemPlatform(Environment environment) noexcept : environment_(std::move(environment)) {
  if (::gethostname(host_name_, sizeof host_name_) != 0) host_name_[0] = '\0';
  host_name_[sizeof host_name_ - 1] = '\0';
}

std::chrono::system_clock::time_point SystemPlatform::wall_now() const noexcept {
  return std::chrono::system_clock::now();
}

TimePoint SystemPlatform::local_now() const noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r need not look at TZ again by itself; tzset makes a change of
  // TZ since the last call count.
  tzset();
  tm local{};
  const time_t seconds = now.tv_sec;
  std::int32_t offset = 0;
  if (localtime_r(&seconds, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec), offset};
}

std::chrono::steady_clock::time_point SystemPlatform::monotonic_now() const noexcept {
  return std::chrono::steady_clock::now();
}

bool SystemPlatform::fill_random(std::span<unsigned char> bytes) const noexcept {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        io::retry_interrupted([&] { return getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
    if (got <= 0) return read_urandom(bytes);
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::expected<ThreadHandle, Error> SystemPlatform::start_thread(std::function<void()> work,
                                                          std::size_t stack_bytes) const noexcept {
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(work));
  } catch (const std::exception&) {
    return std::unexpected(Error::out_of_memory());
  }
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes); failed != 0) return std::unexpected(thread_error(failed));
  int failed = stack_bytes != 0 ? pthread_attr_setstacksize(&attributes, stack_bytes) : 0;
  pthread_t id;
  if (failed == 0) failed = pthread_create(&id, &attributes, run_work, owned.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return std::unexpected(thread_error(failed));
  (void)owned.release();  // the thread's now
  return ThreadHandle(id);
}

std::optional<ProgramOutput> SystemPlatform::run_program(const std::string& program, char* const argv[],
                                                         const Environment& environment) const {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so no other child of this process inherits them.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.entries());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  out_write.reset();
  err_write.reset();

  ProgramOutput result;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (io::retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = io::read_some(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        p.fd = -1;  // poll skips negative descriptors
        --open_count;
      } else if (&p == &fds[0]) {
        result.out.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  int status;
  if (io::retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) < 0) return std::nullopt;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

pid_t SystemPlatform::fork_process() const noexcept { return ::fork(); }

ProgramImage SystemPlatform::program_image() const noexcept {
  ProgramImage image;
  dl_iterate_phdr(take_main_program, &image);
  return image;
}

std::array<const char*, 2> SystemPlatform::program_paths() const noexcept {
  return {"/proc/self/exe", reinterpret_cast<const char*>(::getauxval(AT_EXECFN))};
}

std::int64_t SystemPlatform::usable_processors() const noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::int64_t SystemPlatform::live_threads() const noexcept {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 1;
  std::int64_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return std::max<std::int64_t>(count, 1);
}

}  // namespace report
