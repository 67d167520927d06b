// The command's line writer: one line from pieces, resumed exactly where an
// interrupted or short write stopped.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "command/output.h"

namespace {

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// A slow reader on a small pipe keeps the writer blocked, and a 1 ms timer
// whose handler does not restart calls interrupts it: writev then returns
// after part of a piece, or fails with EINTR.
TEST(PrintLine, ResumesInterruptedWritesWhereTheyStopped) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);

  // Bytes that differ from their neighbours, so that a write resumed at the
  // wrong place shows.
  auto varied = [](std::size_t size, int seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return text;
  };
  const std::string first = varied(300'000, 1);
  const std::string second = "|";
  const std::string third = varied(200'001, 2);

  // The reader blocks the timer's signal, so that it interrupts the writer.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[1024];
    for (;;) {
      const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr), 0);

  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const itimerval every_millisecond{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_millisecond, nullptr), 0);

  command::print_line(pipe_fds[1], {first, second, third});

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);

  EXPECT_GT(interruptions.load(), 0) << "the write was never interrupted: nothing was tested";
  EXPECT_EQ(received.size(), first.size() + second.size() + third.size() + 1);
  EXPECT_TRUE(received == first + second + third + "\n") << "the line came out changed";
}

}  // namespace
