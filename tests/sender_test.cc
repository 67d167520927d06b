#include "report/transport/sender.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report/base/time_point.h"
#include "tests/support/failing_new.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"

namespace report {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::RecordedRequest;
using test_support::TestServer;

Dsn dsn_for_port(int port) { return {"http", "public", "", "127.0.0.1", port, "", "42"}; }

Event message_event(const std::string& message, std::string type = "") {
  Event event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.level = "info";
  event.message = message;
  event.type = std::move(type);
  return event;
}

// Starts the server or fails the test.
#define ASSERT_SERVER(server) ASSERT_TRUE((server).ok()) << (server).error()

milliseconds elapsed_since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// True once `condition()` holds, false at the deadline.
template <typename Condition>
bool wait_until(Condition condition, milliseconds deadline) {
  const auto until = steady_clock::now() + deadline;
  while (!condition()) {
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// True while the thread `tid` of this process is blocked, from the
// kernel's own record of it (the state after the name in its stat line).
bool blocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// True once `tid` has stayed blocked for 20 looks in a row, a millisecond
// apart: settled into a wait, not held for a moment on a lock.
bool settles_into_a_wait(pid_t tid) {
  int looks = 0;
  return wait_until([&] { return (looks = blocked(tid) ? looks + 1 : 0) >= 20; }, seconds(5));
}

// Each test's senders use its platform, and are stopped before the test
// ends: no thread of a sender outlives the test that started it.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ThreadSanitizer's runtime starts a thread of its own with the first
    // one the program makes: made here, it is in the count to come back to.
    std::thread([] {}).join();
    threads_at_start_ = platform_.live_threads();
  }
  void TearDown() override {
    for (const std::shared_ptr<Sender>& sender : senders_) sender->stop();
    // A joined thread leaves the task list a moment after the join.
    EXPECT_TRUE(wait_until([&] { return platform_.live_threads() <= threads_at_start_; }, seconds(2)))
        << platform_.live_threads() << " threads, " << threads_at_start_ << " at the start";
  }

  // A configured sender for the server on `port`: its thread runs, unless
  // the platform refuses one.
  std::shared_ptr<EventSender> start_sender(int port) {
    auto sender = std::make_shared<EventSender>();
    SenderSettings settings;
    settings.dsn = dsn_for_port(port);
    EXPECT_TRUE(sender->configure(settings, platform_).has_value());
    senders_.push_back(sender);
    return sender;
  }
  // Stopped with the test's own senders.
  void stop_at_the_end(std::shared_ptr<Sender> sender) { senders_.push_back(std::move(sender)); }

  // Hands one event to a sender for `server` and flushes, so that the
  // limits in the answer to it hold; then hands over `later` and flushes
  // again. Returns every request the server saw.
  std::vector<RecordedRequest> send_after_a_first_answer(const TestServer& server, std::vector<Event> later) {
    auto sender = start_sender(server.port());
    sender->submit_event(message_event("first"));
    if (!sender->flush(seconds(10))) {
      ADD_FAILURE() << "the first event's exchange did not end";
      return {};
    }
    // A limited event is dropped at the hand-over; submit_event returns all the same.
    for (Event& event : later) sender->submit_event(std::move(event));
    EXPECT_TRUE(sender->flush(seconds(10)));
    return server.requests();
  }

  report_test::TestPlatform platform_;

 private:
  std::int64_t threads_at_start_ = 0;
  std::vector<std::shared_ptr<Sender>> senders_;  // gone before the platform
};

TEST_F(SenderTest, EveryStatusIsDeliveredOnceAndFlushSucceeds) {
  // One server answers the first request 200, the second 400, the third 500:
  // one sender for each.
  TestServer server({"--script", R"([{"status": 200}, {"status": 400}, {"status": 500}])"});
  ASSERT_SERVER(server);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("answer " + std::to_string(i + 1));
    auto sender = start_sender(server.port());

    sender->submit_event(message_event("delivered"));
    EXPECT_TRUE(sender->flush(seconds(10)));

    // Nothing is retried: a second flush finds nothing more to send.
    EXPECT_TRUE(sender->flush(seconds(10)));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, "/api/42/envelope/");
    EXPECT_NE(requests[i].body.find("\"message\":\"delivered\""), std::string::npos) << requests[i].body;
  }
}

// The envelope's header says when the event was handed over, in the zone
// of the platform's clock: exactly that instant's text, to the fraction and
// the offset.
TEST_F(SenderTest, SentAtIsTheClocksTimeInItsZone) {
  TestServer server;
  ASSERT_SERVER(server);
  platform_.fixed_time = TimePoint{1'700'000'000, 250'000'000, -(3 * 3600 + 30 * 60)};
  auto sender = start_sender(server.port());
  sender->submit_event(message_event("timed"));
  ASSERT_TRUE(sender->flush(seconds(10)));
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string header = requests[0].body.substr(0, requests[0].body.find('\n'));
  EXPECT_NE(header.find("\"sent_at\":\"2023-11-14T18:43:20.25-03:30\""), std::string::npos) << header;
}

TEST_F(SenderTest, FlushWithNothingQueuedSucceedsAtOnce) {
  TestServer server;
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());
  const auto start = steady_clock::now();
  EXPECT_TRUE(sender->flush(seconds(5)));
  EXPECT_TRUE(sender->flush(seconds(5)));
  EXPECT_LT(elapsed_since(start), milliseconds(1000));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SenderTest, RetryAfterLimitsLaterEvents) {
  TestServer server({"--status", "429", "--header", "Retry-After: 120"});
  ASSERT_SERVER(server);
  EXPECT_EQ(send_after_a_first_answer(server, {message_event("second")}).size(), 1u);
}

TEST_F(SenderTest, RateLimitOnErrorLeavesOtherCategoriesAlone) {
  TestServer server({"--status", "200", "--header", "X-Sentry-Rate-Limits: 60:error"});
  ASSERT_SERVER(server);
  const std::vector<RecordedRequest> requests =
      send_after_a_first_answer(server, {message_event("limited"), message_event("", "check_in")});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body.find("limited"), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"type\":\"check_in\""), std::string::npos) << requests[1].body;
}

TEST_F(SenderTest, LimitArrivingWhileAnItemWaitsStopsIt) {
  // The first answer is held until the second event is queued, so the limit
  // arrives after that hand-over and must be caught by the check before the
  // second exchange. Any later answer comes at once.
  TestServer server({"--status", "429", "--header", "Retry-After: 120", "--script", R"([{"hold": true}, {}])"});
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());

  sender->submit_event(message_event("first"));
  ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
  sender->submit_event(message_event("queued"));
  ASSERT_TRUE(server.release());
  EXPECT_TRUE(sender->flush(seconds(10)));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SenderTest, RefusedConnectionCountsAsHandled) {
  int port = 0;
  {
    TestServer closed;  // stopped again at once: its port now refuses
    ASSERT_SERVER(closed);
    port = closed.port();
  }
  auto sender = start_sender(port);
  sender->submit_event(message_event("nobody listens"));
  const auto start = steady_clock::now();
  EXPECT_TRUE(sender->flush(seconds(5)));
  EXPECT_LT(elapsed_since(start), milliseconds(2000));
}

TEST_F(SenderTest, HangingServerRunsOutTheBudget) {
  auto server = std::make_unique<TestServer>(std::vector<std::string>{"--hang"});
  ASSERT_SERVER(*server);
  auto sender = start_sender(server->port());

  sender->submit_event(message_event("hangs"));
  ASSERT_TRUE(server->wait_for_requests(1, seconds(5)));
  const auto start = steady_clock::now();
  EXPECT_FALSE(sender->flush(milliseconds(100)));
  const milliseconds took = elapsed_since(start);
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, milliseconds(1300));
  // Killing the server ends the exchange in flight; the sender goes on.
  server.reset();
  EXPECT_TRUE(sender->flush(seconds(10)));
}

// Each allocation of a hand-over and the flush (the caller's thread), then
// of the exchange (the background thread), fails in turn. The process goes
// on (an exception escaping either would end it), every flush returns
// within its budget, a failure on the background thread never costs the
// flush its true, and the sender still delivers afterwards.
TEST_F(SenderTest, AnAllocationThatFailsNeverEndsTheSenderNorHangsTheFlush) {
  TestServer server({"--status", "429", "--header", "X-Sentry-Rate-Limits: 1:transaction"});
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());
  auto hand_over_and_flush = [&](long n, test_support::Threads threads) {
    Event event = message_event("torture");
    test_support::fail_allocation(n, threads);
    sender->submit_event(std::move(event));
    const bool flushed = sender->flush(seconds(5));
    const long counted = test_support::stop_failing();
    return std::pair(flushed, counted);
  };
  // What a flush needs for the fresh batch it installs: with nothing
  // queued, that is all a flush allocates.
  test_support::fail_allocation(1 << 30, test_support::Threads::kThisOne);
  EXPECT_TRUE(sender->flush(seconds(5)));
  const long for_fresh_batch = test_support::stop_failing();
  EXPECT_GT(for_fresh_batch, 0);

  for (test_support::Threads threads : {test_support::Threads::kThisOne, test_support::Threads::kOthers}) {
    const bool callers = threads == test_support::Threads::kThisOne;
    SCOPED_TRACE(callers ? "the caller's thread" : "the background thread");
    // The n-th allocation fails, for n = 1, 2, ... up to the first run that
    // makes fewer than n. How many one exchange makes is not fixed (a new
    // connection takes more than one kept alive, and what the runs before
    // left behind counts), so none is counted beforehand.
    long failed = 0;
    int not_flushed = 0;
    for (long n = 1;; ++n) {
      ASSERT_LE(n, 100'000) << "every run reached its n-th allocation";
      SCOPED_TRACE("allocation " + std::to_string(n));
      const auto start = steady_clock::now();
      const std::size_t delivered_before = server.request_count();
      const auto [flushed, counted] = hand_over_and_flush(n, threads);
      EXPECT_LT(elapsed_since(start), milliseconds(2000));
      if (counted < n) {
        EXPECT_TRUE(flushed) << "a run in which nothing failed";
        break;
      }
      ++failed;
      if (!flushed) ++not_flushed;
      // On the caller's thread an event is encoded and handed over: a flush
      // that says it was dealt with has it at the server. (On the
      // background thread libcurl may fail the exchange in its own terms,
      // a name that did not resolve, which is dealt with.)
      if (callers && flushed) {
        EXPECT_EQ(server.request_count(), delivered_before + 1);
      }
    }
    // The thread's own allocations were reached and failed: the event's
    // encoding and hand-over, or the response's headers and limits.
    EXPECT_GE(failed, callers ? 10 : 3);
    // A flush without memory for the fresh batch reports false, and so does
    // one whose event was lost for want of memory, on either thread.
    EXPECT_GT(not_flushed, callers ? for_fresh_batch : 0);
  }
  const std::size_t before = server.request_count();
  sender->submit_event(message_event("after"));
  EXPECT_TRUE(sender->flush(seconds(5)));
  EXPECT_EQ(server.request_count(), before + 1);
}

TEST_F(SenderTest, FullQueueDropsTheEventPastCapacity) {
  // The first answer is held, keeping the background thread in its
  // exchange while the queue behind it fills.
  TestServer server({"--script", R"([{"hold": true}, {}])"});
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());

  sender->submit_event(message_event("in flight"));
  ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
  // The queue holds 30 events behind the one in flight: the 31st is dropped.
  constexpr std::size_t kHeld = 30;
  for (std::size_t i = 0; i <= kHeld; ++i) {
    sender->submit_event(message_event("queued " + std::to_string(i)));
  }
  ASSERT_TRUE(server.release());
  EXPECT_TRUE(sender->flush(seconds(30)));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1 + kHeld);
  for (std::size_t i = 0; i < kHeld; ++i) {
    // In order of hand-over; the last one is the one dropped.
    EXPECT_NE(requests[1 + i].body.find("\"queued " + std::to_string(i) + "\""), std::string::npos);
  }
}

// A flush closes the batch it waits for and installs a fresh one: an event
// handed over while it waits is neither held up nor waited for, and goes
// out with the next batch. Every answer is held, so the flush can end only
// with the first. With the thread, the flush has closed its batch once it
// waits (its thread blocked); without one, once its own exchange is in.
TEST_F(SenderTest, EventHandedOverDuringAFlushGoesToTheNextBatch) {
  for (const bool with_thread : {true, false}) {
    SCOPED_TRACE(with_thread ? "with the sender's thread" : "without a thread");
    platform_.threads_allowed = with_thread ? 1 : 0;
    TestServer server({"--hold"});
    ASSERT_SERVER(server);
    auto sender = start_sender(server.port());

    sender->submit_event(message_event("before"));
    if (with_thread) {
      ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    }
    std::atomic<pid_t> flushing{0};
    std::future<bool> flushed = std::async(std::launch::async, [&] {
      flushing = gettid();
      return sender->flush(seconds(10));
    });
    ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    ASSERT_TRUE(wait_until([&] { return flushing != 0; }, seconds(5)));
    ASSERT_TRUE(settles_into_a_wait(flushing));
    const auto handed_over = steady_clock::now();
    sender->submit_event(message_event("during"));
    EXPECT_LT(elapsed_since(handed_over), milliseconds(300));  // not held up by the flush

    ASSERT_TRUE(server.release());  // the first answer only
    ASSERT_EQ(flushed.wait_for(seconds(5)), std::future_status::ready) << "the flush waited for the later event";
    EXPECT_TRUE(flushed.get());

    // The later event goes out with the next batch: at once with the
    // thread, with the next flush without one.
    std::future<bool> next = std::async(std::launch::async, [&] { return sender->flush(seconds(10)); });
    ASSERT_TRUE(server.wait_for_requests(2, seconds(5)));
    ASSERT_TRUE(server.release());
    EXPECT_TRUE(next.get());
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("\"during\""), std::string::npos);
  }
}

// Stop ends the sending at once: the exchange in flight is cut off (its
// server never answers), what is queued behind it is dropped, and the
// sender's thread has ended by the time it returns.
TEST_F(SenderTest, StopCutsOffTheExchangeInFlightAndEndsTheThread) {
  TestServer server({"--hold"});
  ASSERT_SERVER(server);
  const std::int64_t threads_before = platform_.live_threads();
  auto sender = start_sender(server.port());
  EXPECT_EQ(platform_.threads_started(), 1u);

  sender->submit_event(message_event("in flight"));
  ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
  sender->submit_event(message_event("queued 1"));
  sender->submit_event(message_event("queued 2"));
  const auto start = steady_clock::now();
  sender->stop();
  EXPECT_LT(elapsed_since(start), seconds(3)) << "stop waited for the held answer";
  EXPECT_TRUE(wait_until([&] { return platform_.live_threads() <= threads_before; }, seconds(2)))
      << platform_.live_threads() << " threads, " << threads_before << " before the sender";
  ASSERT_TRUE(server.release(1));
  EXPECT_EQ(server.request_count(), 1u) << "an event queued behind the cut exchange was sent";
}

// After stop the sender drops what it is handed, a flush has nothing to
// wait for, and a second stop does nothing.
TEST_F(SenderTest, AfterStopEventsAreDroppedAndStopAgainIsHarmless) {
  TestServer server;
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());
  sender->submit_event(message_event("before"));
  EXPECT_TRUE(sender->flush(seconds(5)));
  sender->stop();
  EXPECT_EQ(server.request_count(), 1u);

  sender->submit_event(message_event("after"));
  const auto start = steady_clock::now();
  sender->stop();
  EXPECT_TRUE(sender->flush(seconds(5)));
  sender->submit_event(message_event("after the flush"));
  EXPECT_TRUE(sender->flush(seconds(5)));
  EXPECT_LT(elapsed_since(start), milliseconds(1000));
  EXPECT_EQ(server.request_count(), 1u);
}

// Without a thread there is nothing to end: stop returns at once, sends
// nothing itself (here to a server that would never answer), and what was
// queued is dropped, so a later flush sends nothing either.
TEST_F(SenderTest, StopWithoutAThreadReturnsAtOnce) {
  platform_.threads_allowed = 0;
  TestServer server({"--hang"});
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());
  EXPECT_EQ(platform_.threads_started(), 0u);
  sender->submit_event(message_event("queued"));
  const auto start = steady_clock::now();
  sender->stop();
  EXPECT_TRUE(sender->flush(seconds(5)));
  EXPECT_LT(elapsed_since(start), milliseconds(500));
  EXPECT_EQ(server.request_count(), 0u);
}

// When the system gives no thread, the flush sends what is queued itself,
// on the caller's thread: nothing goes out before it, and it is true only
// when every exchange ended by itself within the budget.
TEST_F(SenderTest, WithoutAThreadTheFlushSendsWithinItsBudget) {
  platform_.threads_allowed = 0;
  test_support::LoopbackPort refusing(/*listening=*/false);
  struct Case {
    const char* name;
    std::vector<std::string> server;  // empty: a port that refuses
    milliseconds budget;
    bool dealt_with;
  };
  const Case cases[] = {
      {"answered", {"--status", "200"}, seconds(5), true},
      {"500", {"--status", "500"}, seconds(5), true},
      {"closed without an answer", {"--drop"}, seconds(5), true},
      {"refused", {}, seconds(5), true},
      {"never answers", {"--hang"}, milliseconds(300), false},
      {"a body dripping past the budget", {"--body-size", "100", "--drip-bytes", "1", "--drip-interval-ms", "50"},
       milliseconds(300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestServer> server;
    if (!c.server.empty()) {
      server.emplace(c.server);
      ASSERT_SERVER(*server);
    }
    auto sender = start_sender(server ? server->port() : refusing.port());
    sender->submit_event(message_event("queued"));
    if (server) {
      EXPECT_EQ(server->request_count(), 0u);
    }

    const auto start = steady_clock::now();
    EXPECT_EQ(sender->flush(c.budget), c.dealt_with);
    const milliseconds took = elapsed_since(start);
    EXPECT_LT(took, c.dealt_with ? milliseconds(2000) : c.budget + milliseconds(1000));
    if (!c.dealt_with) {
      EXPECT_GE(took, c.budget * 9 / 10);  // give or take libcurl's rounding
    }
    if (server) {
      EXPECT_EQ(server->request_count(), 1u);
    }
  }
  EXPECT_EQ(platform_.threads_started(), 0u);
}

// The budget can run out between two exchanges of one flush: the item left
// without time is not sent, and the flush is not dealt with. The clock
// moves past the budget while the first exchange waits for its answer.
TEST_F(SenderTest, WithoutAThreadAnItemLeftNoTimeFailsTheFlush) {
  platform_.threads_allowed = 0;
  TestServer server({"--script", R"([{"hold": true}, {}])"});
  ASSERT_SERVER(server);
  auto sender = start_sender(server.port());
  sender->submit_event(message_event("first"));
  sender->submit_event(message_event("second"));

  std::future<bool> flushed = std::async(std::launch::async, [&] { return sender->flush(seconds(10)); });
  ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
  platform_.monotonic_ahead = seconds(11);
  ASSERT_TRUE(server.release());
  ASSERT_EQ(flushed.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_FALSE(flushed.get());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SenderTest, ConfigureOnceWithADsn) {
  EventSender bad;
  SenderSettings settings;  // no DSN
  EXPECT_FALSE(bad.configure(settings, platform_).has_value());
  // Unconfigured: events are dropped and there is nothing to wait for.
  bad.submit_event(message_event("dropped"));
  EXPECT_TRUE(bad.flush(milliseconds(10)));
  EXPECT_EQ(platform_.threads_started(), 0u);

  EventSender good;
  settings.dsn = dsn_for_port(9);
  EXPECT_TRUE(good.configure(settings, platform_).has_value());
  EXPECT_FALSE(good.configure(settings, platform_).has_value());
  EXPECT_EQ(platform_.threads_started(), 1u);
  good.stop();
}

TEST_F(SenderTest, MakeSenderGivesTheNullSenderWithoutADsn) {
  SenderSettings settings;
  std::expected<std::shared_ptr<Sender>, Error> none = make_sender(settings, platform_);
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(dynamic_cast<NullSender*>(none->get()), nullptr);
  EXPECT_TRUE((*none)->flush(std::chrono::nanoseconds(0)));

  settings.dsn = dsn_for_port(9);
  std::expected<std::shared_ptr<Sender>, Error> http = make_sender(settings, platform_);
  ASSERT_TRUE(http.has_value());
  stop_at_the_end(*http);
  EXPECT_NE(dynamic_cast<EventSender*>(http->get()), nullptr);
}

}  // namespace
}  // namespace report
