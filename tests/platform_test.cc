// The real platform against the system it stands for. What a test must
// change for the whole process (TZ, a seccomp filter, a mount or UTS
// namespace, a process limit, the affinity mask) it changes in a forked
// child, which reports back through a pipe and is killed by an alarm if it
// hangs.
#include "report/platform/system_platform.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace report {
namespace {

using namespace std::chrono_literals;

// What a child run came to: "" when every check held, "skip: why" when the
// child could not set up what the check needs, else what failed.
std::string in_child(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_ends[0]);
    ::alarm(10);  // a child stuck in a check ends, and the check fails
    const std::string result = body();
    for (std::size_t written = 0; written < result.size();) {
      const ssize_t n = ::write(pipe_ends[1], result.data() + written, result.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result += " [the child ended with status " + std::to_string(status) + "]";
  }
  return result;
}

// Turns a child's report into the test's outcome.
#define EXPECT_CHILD_PASSES(result)                                                 \
  do {                                                                              \
    const std::string child_result = (result);                                      \
    if (child_result.starts_with("skip: ")) GTEST_SKIP() << child_result.substr(6); \
    EXPECT_EQ(child_result, "");                                                    \
  } while (false)

std::string describe_errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// --- the local clock ---

// TZ is read by the C library; each child sets it and asks again, in one
// process, so a zone changed since the last call must count too.
TEST(SystemPlatform, LocalNowTakesTheOffsetOfTz) {
  struct Zone {
    const char* tz;
    std::int32_t standard;
    std::int32_t daylight;
  };
  // POSIX zone rules, so the cases need no zone database. The last is in
  // daylight time all year: an offset that leaves out daylight time shows.
  std::vector<Zone> zones = {
      {"UTC0", 0, 0},
      {"<+0530>-5:30", 19'800, 19'800},
      {"IST-5:30", 19'800, 19'800},
      {"<-03>3", -10'800, -10'800},
      {"NST3:30NDT,M3.2.0,M11.1.0", -12'600, -9'000},
      {"XST-1XDT-2,0/0,J365/25", 7'200, 7'200},
  };
  // A named zone with daylight time, where tzdata is installed.
  struct stat info{};
  if (::stat("/usr/share/zoneinfo/Europe/Berlin", &info) == 0) zones.push_back({"Europe/Berlin", 3'600, 7'200});
  const std::string result = in_child([&]() -> std::string {
    const SystemPlatform platform(Environment{});
    std::string failures;
    for (const Zone& zone : zones) {
      ::setenv("TZ", zone.tz, 1);
      const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                            platform.wall_now().time_since_epoch())
                            .count();
      const TimePoint now = platform.local_now();
      if (now.utc_offset_seconds != zone.standard && now.utc_offset_seconds != zone.daylight) {
        failures += std::string(zone.tz) + ": offset " + std::to_string(now.utc_offset_seconds) + "; ";
      }
      if (now.nanoseconds < 0 || now.nanoseconds >= 1'000'000'000) {
        failures += std::string(zone.tz) + ": nanoseconds " + std::to_string(now.nanoseconds) + "; ";
      }
      // The offset is only beside the instant: the seconds stay UTC's.
      if (now.unix_seconds < wall - 1 || now.unix_seconds > wall + 1) {
        failures += std::string(zone.tz) + ": " + std::to_string(now.unix_seconds) + " s against the wall clock's " +
                    std::to_string(wall) + "; ";
      }
    }
    return failures;
  });
  EXPECT_CHILD_PASSES(result);
}

// --- random bytes ---

TEST(SystemPlatform, FillRandomFillsEveryByte) {
  const SystemPlatform platform(Environment{});
  std::array<unsigned char, 4096> first{}, second{};
  ASSERT_TRUE(platform.fill_random(first));
  ASSERT_TRUE(platform.fill_random(second));
  EXPECT_NE(first, second);
  // The end is filled too, not only what one read gave.
  EXPECT_FALSE(std::all_of(first.end() - 32, first.end(), [](unsigned char byte) { return byte == 0; }));
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return {code, if_true, if_false, k};
}

// Makes the getrandom system call fail with `error` in this process from
// now on, by a seccomp filter; "" when it is in force, else why not.
std::string forbid_getrandom(int error) {
#if defined(__x86_64__) || defined(__aarch64__)
  const sock_filter filter[] = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)),
                           .filter = const_cast<sock_filter*>(filter)};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "skip: " + describe_errno("PR_SET_NO_NEW_PRIVS");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return "skip: " + describe_errno("no seccomp filter to be had");
  }
  // The C library may answer from the vDSO without the call: the filter
  // counts only if getrandom itself now fails.
  unsigned char probe[16];
  errno = 0;
  if (::getrandom(probe, sizeof probe, 0) >= 0 || errno != error) {
    return "skip: getrandom still succeeds under the filter (" + std::string(std::strerror(errno)) + ")";
  }
  return "";
#else
  (void)error;
  return "skip: no seccomp architecture known for this machine";
#endif
}

// Kernels without the call (ENOSYS) and sandboxes that forbid it (EPERM):
// the bytes come from /dev/urandom.
TEST(SystemPlatform, FillRandomWithoutGetrandomReadsUrandom) {
  for (const int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(error));
    EXPECT_CHILD_PASSES(in_child([error]() -> std::string {
      if (std::string refused = forbid_getrandom(error); !refused.empty()) return refused;
      const SystemPlatform platform(Environment{});
      std::array<unsigned char, 64> first{}, second{};
      if (!platform.fill_random(first) || !platform.fill_random(second)) return "fill_random failed";
      if (first == second) return "two draws gave the same bytes";
      if (std::all_of(first.end() - 16, first.end(), [](unsigned char byte) { return byte == 0; })) {
        return "the end of the draw is unfilled";
      }
      return "";
    }));
  }
}

// Namespaces (`kinds`, CLONE_NEW*) of this process's own, as root or in a
// user namespace of its own; "" when made, else why not.
std::string own_namespaces(int kinds) {
  if (::unshare(kinds) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | kinds) != 0) return "skip: " + describe_errno("no namespace of its own");
    const auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return written;
    };
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "skip: " + describe_errno("no identity map in a user namespace");
    }
  }
  return "";
}

// With neither source the draw fails: the caller must not take an ID that
// is not random.
TEST(SystemPlatform, FillRandomFailsWithNeitherSource) {
  EXPECT_CHILD_PASSES(in_child([]() -> std::string {
    if (std::string refused = own_namespaces(CLONE_NEWNS); !refused.empty()) return refused;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "skip: " + describe_errno("no private mounts");
    }
    if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return "skip: " + describe_errno("no tmpfs over /dev");
    if (::access("/dev/urandom", F_OK) == 0) return "skip: /dev/urandom is still there";
    if (std::string refused = forbid_getrandom(ENOSYS); !refused.empty()) return refused;
    const SystemPlatform platform(Environment{});
    std::array<unsigned char, 16> bytes{};
    if (platform.fill_random(bytes)) return "fill_random claims bytes with neither source";
    return "";
  }));
}

// --- the host name ---

TEST(SystemPlatform, HostNameAsItWasAtConstruction) {
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
  EXPECT_EQ(SystemPlatform(Environment{}).host_name(), expected);

  // A name of the longest length there is, and one set after a platform
  // was made, which keeps its own.
  EXPECT_CHILD_PASSES(in_child([]() -> std::string {
    if (std::string refused = own_namespaces(CLONE_NEWUTS); !refused.empty()) return refused;
    const std::string longest(HOST_NAME_MAX, 'h');
    if (::sethostname(longest.data(), longest.size()) != 0) return "skip: " + describe_errno("sethostname");
    const SystemPlatform before(Environment{});
    if (::sethostname("later", 5) != 0) return describe_errno("sethostname");
    if (before.host_name() != longest) return "read " + std::string(before.host_name());
    if (SystemPlatform(Environment{}).host_name() != "later") return "the new name is not read";
    return "";
  }));
}

// --- threads ---

TEST(SystemPlatform, StartThreadRunsWorkOnAStackOfTheSizeAsked) {
  const SystemPlatform platform(Environment{});
  constexpr std::size_t kStack = 1 << 20;
  std::size_t stack_size = 0;
  bool used_half = false;
  auto thread = platform.start_thread(
      [&] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
          pthread_attr_getstacksize(&attributes, &stack_size);
          pthread_attr_destroy(&attributes);
        }
        volatile unsigned char half[kStack / 2];
        for (std::size_t i = 0; i < sizeof half; i += 4096) half[i] = 1;
        used_half = half[0] == 1;
      },
      kStack);
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  ASSERT_TRUE(thread->joinable());
  thread->join();
  EXPECT_TRUE(used_half);
  // The system's default stack is 8 MiB, or what `ulimit -s` says.
  EXPECT_GE(stack_size, kStack);
  EXPECT_LT(stack_size, 2 * kStack);
}

// An exception the work lets out ends its thread and nothing else.
TEST(SystemPlatform, StartThreadSwallowsWhatTheWorkThrows) {
  const SystemPlatform platform(Environment{});
  bool ran = false;
  auto thread = platform.start_thread([&] {
    ran = true;
    throw std::runtime_error("out of the work");
  }, 0);
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  thread->join();
  EXPECT_TRUE(ran);
}

TEST(SystemPlatform, LiveThreadsCountsAStartedThread) {
  const SystemPlatform platform(Environment{});
  const std::int64_t before = platform.live_threads();
  EXPECT_GE(before, 1);
  std::atomic<bool> release{false};
  auto thread = platform.start_thread([&] {
    while (!release.load()) ::usleep(1000);
  }, 0);
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  const std::int64_t during = platform.live_threads();
  release = true;
  thread->join();
  EXPECT_EQ(during, before + 1);
}

// Under RLIMIT_NPROC, in a child with a user of its own (the limit does not
// bind root), no thread is to be had, and the work never runs.
TEST(SystemPlatform, StartThreadFailsUnderAProcessLimit) {
  EXPECT_CHILD_PASSES(in_child([]() -> std::string {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "skip: " + describe_errno("setrlimit");
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return "skip: " + describe_errno("no user of its own");
    }
    pthread_t probe;
    if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(probe, nullptr);
      return "skip: the process limit does not bind here";
    }
    const SystemPlatform platform(Environment{});
    std::atomic<bool> ran{false};
    auto thread = platform.start_thread([&] { ran = true; }, 0);
    if (thread.has_value()) {
      thread->join();
      return "a thread started under the limit";
    }
    if (ran) return "the work ran";
    // A refusal, not a want of memory: the caller says which it met.
    if (thread.error().is_out_of_memory()) return "the refusal is taken for a want of memory";
    return "";
  }));
}

// --- programs and children ---

// argv as run_program takes it.
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : args_(args) {
    for (std::string& arg : args_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

TEST(SystemPlatform, RunProgramCapturesOutputAndStatus) {
  const SystemPlatform platform(Environment{});
  struct Case {
    const char* what;
    std::string program;
    Argv argv;
    Environment environment;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"standard error dropped, the exit status given", "/bin/sh",
       Argv{"sh", "-c", "printf out; printf err >&2; exit 3"}, Environment{}, 3, "out"},
      {"exactly the environment given", "/usr/bin/env", Argv{"env"}, Environment{"A=1", "B=two words"}, 0,
       "A=1\nB=two words\n"},
      {"no environment at all", "/usr/bin/env", Argv{"env"}, Environment{}, 0, ""},
      {"killed by a signal", "/bin/sh", Argv{"sh", "-c", "printf x; kill -9 $$"}, Environment{}, -1, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ProgramOutput> output = platform.run_program(c.program, c.argv.get(), c.environment);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status, c.status);
    EXPECT_EQ(output->out, c.out);
  }
  const std::optional<ProgramOutput> missing =
      platform.run_program("/nonexistent/program", Argv{"program"}.get(), Environment{});
#if defined(LOGREPORT_EMULATED)
  // qemu-user makes posix_spawn's child first and reports the failed exec
  // as its exit status, as a shell would.
  if (missing) {
    EXPECT_EQ(missing->status, 127);
    return;
  }
#endif
  EXPECT_FALSE(missing.has_value());
}

// More on both pipes than either holds: a child that filled the one not
// read would wait for ever, and so would the caller. And the caller's
// standard input, here a pipe nobody writes to, is not the program's.
TEST(SystemPlatform, RunProgramDrainsBothPipesAndReadsNoInput) {
  EXPECT_CHILD_PASSES(in_child([]() -> std::string {
    int input[2];
    if (::pipe(input) != 0 || ::dup2(input[0], STDIN_FILENO) < 0) return describe_errno("a pipe for stdin");
    const SystemPlatform platform(Environment{});
    const Argv stdin_argv{"readlink", "/proc/self/fd/0"};
    const std::optional<ProgramOutput> stdin_output =
        platform.run_program("/usr/bin/readlink", stdin_argv.get(), Environment{});
    if (!stdin_output || stdin_output->out != "/dev/null\n") {
      return "standard input: " + (stdin_output ? stdin_output->out : std::string("not run"));
    }
    const Argv argv{"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"};
    const std::optional<ProgramOutput> output = platform.run_program("/bin/sh", argv.get(), Environment{});
    if (!output) return "not run";
    if (output->status != 0) return "status " + std::to_string(output->status);
    if (output->out.size() != 300'000) return "read " + std::to_string(output->out.size()) + " bytes";
    return "";
  }));
}

TEST(SystemPlatform, ForkProcessGivesAChild) {
  const SystemPlatform platform(Environment{});
  const pid_t parent = ::getpid();
  const pid_t pid = platform.fork_process();
  if (pid == 0) ::_exit(::getppid() == parent ? 7 : 1);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// --- the program's own image and processors ---

void a_function_of_the_test() {}

TEST(SystemPlatform, ProgramImageHoldsTheTestsCode) {
  const ProgramImage image = SystemPlatform(Environment{}).program_image();
  const auto address = reinterpret_cast<std::uintptr_t>(&a_function_of_the_test);
  const auto holding = std::ranges::find_if(image.headers, [&](const ElfW(Phdr) & header) {
    return header.p_type == PT_LOAD && address >= image.bias + header.p_vaddr &&
           address < image.bias + header.p_vaddr + header.p_memsz;
  });
  ASSERT_NE(holding, image.headers.end()) << image.headers.size() << " headers";
  EXPECT_TRUE(holding->p_flags & PF_X);
}

TEST(SystemPlatform, ProgramPathsNameTheProgramsFile) {
  const std::array<const char*, 2> paths = SystemPlatform(Environment{}).program_paths();
  ASSERT_NE(paths[0], nullptr);
  EXPECT_STREQ(paths[0], "/proc/self/exe");
  // The path the test was started by: the same file, opened as the
  // symbolizer opens it (qemu-user answers an open of /proc/self/exe with
  // the emulated program, a stat of it with qemu itself).
  ASSERT_NE(paths[1], nullptr);
  const auto identity = [](const char* path) {
    struct stat status{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
      EXPECT_EQ(::fstat(fd, &status), 0) << path;
      ::close(fd);
    }
    return std::pair(status.st_dev, status.st_ino);
  };
  EXPECT_EQ(identity("/proc/self/exe"), identity(paths[1])) << paths[1];
}

TEST(SystemPlatform, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(SystemPlatform(Environment{}).usable_processors(), CPU_COUNT(&mask));
  EXPECT_CHILD_PASSES(in_child([mask]() -> std::string {
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) allowed.push_back(cpu);
    }
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
      if (allowed.size() < count) break;
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &narrowed);
      if (sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) return "skip: " + describe_errno("sched_setaffinity");
      const std::int64_t usable = SystemPlatform(Environment{}).usable_processors();
      if (usable != static_cast<std::int64_t>(count)) {
        return "pinned to " + std::to_string(count) + ", usable " + std::to_string(usable);
      }
    }
    return "";
  }));
}

}  // namespace
}  // namespace report
