// Reads, writes and waits on descriptors: every piece gathered, signals
// never seen by the caller, errno kept for the caller's error text.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "report/platform/io.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace report;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A socket pair whose every read returns at most one record: short reads
// on demand, without timing.
struct Records {
  int fds[2] = {-1, -1};
  explicit Records(std::initializer_list<std::string_view> records) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    for (std::string_view record : records) {
      EXPECT_EQ(write(fds[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
    close(fds[1]);
  }
  ~Records() { close(fds[0]); }
};

TEST(ReadFull, GathersShortReadsAndStopsOnlyAtTheEnd) {
  {
    Records records({"ab", "cd", "e"});
    char out[8] = {};
    ASSERT_EQ(io::read_full(records.fds[0], out, sizeof out), 5);
    EXPECT_EQ(std::string_view(out, 5), "abcde");
  }
  {
    Records records({"ab", "cd", "e"});
    char out[3] = {};
    ASSERT_EQ(io::read_full(records.fds[0], out, sizeof out), 3);
    EXPECT_EQ(std::string_view(out, 3), "abc");
  }

  test_support::TempDir dir("io");
  const int directory = open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  char out[4];
  errno = 0;
  EXPECT_EQ(io::read_full(directory, out, sizeof out), -1);
  EXPECT_EQ(errno, EISDIR);
  close(directory);
}

TEST(PreadFull, ReadsAtTheOffsetAndLeavesThePosition) {
  test_support::TempDir dir("io");
  const std::string path = dir / "digits";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(io::write_all(fd, "0123456789"));
  ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);

  char out[10] = {};
  ASSERT_EQ(io::pread_full(fd, out, sizeof out, 4), 6);  // short: the file ends
  EXPECT_EQ(std::string_view(out, 6), "456789");
  char next = 0;
  ASSERT_EQ(read(fd, &next, 1), 1);
  EXPECT_EQ(next, '1');
  close(fd);
}

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// A 1 ms timer whose handler does not restart calls interrupts whatever
// this thread waits in; the helper threads block its signal.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&alarm_only_);
    sigaddset(&alarm_only_, SIGALRM);
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous_), 0);
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_millisecond, nullptr), 0);
    interruptions = 0;
  }
  void TearDown() override {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  // A thread that the timer's signal never reaches.
  template <typename Work>
  std::thread helper(Work work) {
    pthread_sigmask(SIG_BLOCK, &alarm_only_, nullptr);
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_UNBLOCK, &alarm_only_, nullptr);
    return thread;
  }

 private:
  sigset_t alarm_only_{};
  struct sigaction previous_ {};
};

TEST_F(Interrupted, NeitherReadNorWriteNorWaitSeesTheSignals) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);

  // A write far larger than the pipe, to a reader that takes its time:
  // interrupted while blocked, it returns short or fails with EINTR.
  std::string text(300'000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('!' + (i * 7) % 90);
  std::string received;
  std::thread reader = helper([&] {
    char buffer[1024];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  EXPECT_TRUE(io::write_all(pipe_fds[1], text));
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_TRUE(received == text) << "the text came out changed";

  // A read that waits for a writer.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::thread writer = helper([&] {
    std::this_thread::sleep_for(milliseconds(30));
    (void)!write(pipe_fds[1], "late", 4);
  });
  char out[8] = {};
  EXPECT_EQ(io::read_some(pipe_fds[0], out, sizeof out), 4);
  writer.join();

  // A wait for a descriptor that never becomes ready lasts to its deadline.
  pollfd never{pipe_fds[0], POLLIN, 0};
  const steady_clock::time_point deadline = steady_clock::now() + milliseconds(30);
  EXPECT_EQ(io::poll_until(&never, 1, deadline), 0);
  EXPECT_GE(steady_clock::now(), deadline);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  EXPECT_GT(interruptions.load(), 0) << "nothing was interrupted: nothing was tested";
}

}  // namespace
