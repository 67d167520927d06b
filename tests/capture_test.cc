#include "report/client/capture.h"

#include <curl/curlver.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/client/integrations.h"
#include "report/stack/frames.h"
#include "report/transport/sender.h"
#include "tests/support/test_platform.h"


// A function of the test's own (its namespace ends in "_test", so the
// client does not take it for its own), whose frame must end the stack.
namespace report_test {
[[gnu::noinline]] std::optional<std::string> capture_here(const report::Client& client, std::int64_t& line) {
  line = __LINE__; std::optional<std::string> id = report::capture_message(client, "text");
  return id;
}
}  // namespace report_test

namespace report {
namespace {

using nlohmann::ordered_json;

// Keeps what capture hands over, so a test can look at the finished event.
class RecordingSender final : public Sender {
 public:
  void submit_event(Event event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  bool flush(std::chrono::steady_clock::duration) override { return true; }
  void stop() noexcept override {}
  std::mutex mutex;
  std::vector<Event> events;  // guarded by mutex while captures run
};

// Settings changed from their defaults by `set`.
template <typename Set>
ClientSettings with(Set set) {
  // `set` has to take the settings by reference. A callable taking them by value would compile
  // too, but would change a copy and leave the defaults in force.
  ClientSettings settings;
  set(settings);
  return settings;
}

// A client of `platform` with `settings` as given, no sender and no steps.
Client bare_client(const Platform& platform, ClientSettings settings = {}) {
  return Client{.platform = platform,
                .settings = std::move(settings),
                .dsn = std::nullopt,
                .toolchain_root = toolchain_root(platform.environment()),
                .sender = nullptr,
                .processors = {},
                .integration_names = {},
                .sampling = SamplingGenerator(1),
                .scope = {}};
}

ClientSettings completed(ClientSettings settings) {
  if (settings.sample_rate == 0) settings.sample_rate = 1.0;
  if (settings.max_error_depth == 0) settings.max_error_depth = 10;
  return settings;
}

// A client as start leaves it, built by hand so that the test owns the
// platform, the sender and the settings.
struct TestClient {
  TestClient(ClientSettings settings, Environment environment)
      : platform(std::move(environment)), client(bare_client(platform, completed(std::move(settings)))) {
    client.sender = sender;
    install_integrations(client);
  }
  report_test::TestPlatform platform;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  Client client;
};

TestClient make_client(ClientSettings settings = {}, Environment environment = Environment()) {
  return TestClient(std::move(settings), std::move(environment));
}

// Finds an installed step by name so that a test can run it without the others. The result refers
// into client.processors: it is good only while the client lives and its list of steps is left
// alone.
const EventProcessor& step(const Client& client, std::string_view name) {
  for (const auto& [step_name, processor] : client.processors) {
    if (step_name == name) return processor;
  }
  // ADD_FAILURE and not a fatal assertion, because those return without a value and so cannot be
  // used in a function that returns one.
  ADD_FAILURE() << "no step " << name;
  // Static because it is returned by reference. It keeps the event, so after the recorded failure
  // the caller carries on instead of calling through a dangling reference.
  static const EventProcessor none = [](Event&) { return true; };
  return none;
}

// Gives the keys in the order of the document, which ordered_json preserves. With the plain json
// type they would come out sorted whatever was written, and the order checks below would prove
// nothing.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The host name as the kernel reports it, read another way than the client reads it.
std::string host_name() {
  utsname names{};
  // An empty name on failure. The text is copied into the returned string before the local buffer
  // goes away.
  return uname(&names) == 0 ? names.nodename : "";
}

TEST(EventIdTest, IsARandomVersion4UuidInLowerCaseHex) {
  const report_test::TestPlatform platform;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = make_event_id(platform).value_or("");
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_EQ(id[12], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The ID is the platform's 16 random bytes in hex, with the version and
// variant bits set over them; without 16 bytes there is none, and the
// capture drops its event.
TEST(EventIdTest, TakesItsBytesFromThePlatform) {
  report_test::TestPlatform platform;
  platform.random_bytes.emplace();
  for (int i = 0; i < 16; ++i) platform.random_bytes->push_back(static_cast<unsigned char>(0xf0 + i % 16));
  for (int i = 0; i < 16; ++i) platform.random_bytes->push_back(0x00);
  EXPECT_EQ(make_event_id(platform), "f0f1f2f3f4f546f7b8f9fafbfcfdfeff");
  EXPECT_EQ(make_event_id(platform), "00000000000040008000000000000000");
  EXPECT_EQ(make_event_id(platform), std::nullopt);

  TestClient t = make_client();
  t.platform.random_bytes.emplace(15, 0x11);
  EXPECT_EQ(capture_message(t.client, "text"), std::nullopt);
  EXPECT_TRUE(t.sender->events.empty());
}

TEST(CaptureTest, WithoutAStartedClientNothingHappens) {
  // When all tests share one process, a shuffled or repeated run can put the test that calls start
  // before this one.
  if (current_client() != nullptr) GTEST_SKIP() << "a client was started earlier in this process";
  EXPECT_EQ(capture_message("text"), std::nullopt);
}

// The one event handed over by the capture that returned `id`, checked to
// carry that ID; null, with a failure, when capture returned none or handed
// over another number of events.
const Event* only_event(const TestClient& t, const std::optional<std::string>& id) {
  // Returns a pointer into the sender's vector. Another capture may reallocate that vector, so
  // callers must be done with the event before capturing again with the same client.
  if (!id) {
    ADD_FAILURE() << "capture returned no event ID";
    return nullptr;
  }
  if (t.sender->events.size() != 1) {
    ADD_FAILURE() << t.sender->events.size() << " events handed over, not 1";
    return nullptr;
  }
  const Event& event = t.sender->events[0];
  // A wrong ID is recorded, but the event is still returned so that the caller's other checks run
  // as well.
  EXPECT_EQ(event.event_id, *id);
  return &event;
}

// The length is tested first, which keeps the access to index 12 in bounds. The variant digit is
// not looked at here; the test of make_event_id covers it.
bool is_event_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos &&
         id[12] == '4';
}

TEST(CaptureTest, UsesTheStartedClient) {
  // Without a DSN anywhere start installs the null sender: nothing leaves.
  ClientSettings settings;
  settings.release = "r";  // keeps release detection from running git
  static const report_test::TestPlatform platform;
  ASSERT_TRUE(start(std::move(settings), platform));

  for (const char* text : {"\n", ""}) {
    std::optional<std::string> id = capture_message(text);
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_event_id(*id)) << *id;
  }
  stop();
  EXPECT_EQ(current_client(), nullptr);
  EXPECT_EQ(capture_message("text"), std::nullopt) << "no client after stop";
}

// The time and the host name are the platform's, as it gives them.
TEST(CaptureTest, TimestampAndServerNameComeFromThePlatform) {
  TestClient t = make_client();
  t.platform.fixed_time = TimePoint{.unix_seconds = 1'700'000'000, .nanoseconds = 5, .utc_offset_seconds = -3'600};
  t.platform.host = "fixed-host";
  ASSERT_NE(only_event(t, capture_message(t.client, "text")), nullptr);
  const Event& event = t.sender->events[0];
  EXPECT_EQ(event.timestamp, t.platform.fixed_time);
  EXPECT_EQ(event.server_name, "fixed-host");
}

TEST(CaptureTest, HandsOverThePreparedMessageEventAndReturnsItsId) {
  TestClient t = make_client(with([](ClientSettings& s) {
    s.release = "r1";
    s.environment = "staging";
  }));
  // A single line feed is a text like any other, kept byte for byte.
  std::optional<std::string> id = capture_message(t.client, "\n");
  const Event* event = only_event(t, id);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->message, "\n");
  EXPECT_EQ(event->level, "info");
  EXPECT_TRUE(event->timestamp.has_value());
  EXPECT_EQ(event->server_name, host_name());
  EXPECT_EQ(event->release, "r1");
  EXPECT_EQ(event->environment, "staging");
  EXPECT_EQ(event->dist, "");
  EXPECT_EQ(event->platform, "native");
  EXPECT_TRUE(event->exception.empty());
  EXPECT_TRUE(event->threads.empty());
  EXPECT_TRUE(event->tags.empty());
  EXPECT_TRUE(event->extra.empty());
  // The empty type marks an ordinary event, the kind that is subject to sampling and before_send.
  EXPECT_EQ(event->type, "");

  // Kept to the end because this capture adds to the sender's vector and may leave `event`
  // dangling.
  std::optional<std::string> second = capture_message(t.client, "again");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
}

TEST(CaptureTest, MovesTheTextInWithoutCopyingIt) {
  TestClient t = make_client();
  // One mebibyte is far more than a string stores inside itself, so the bytes are on the heap and
  // a move passes on the same buffer. A short text would change its address even when moved.
  std::string text(1 << 20, 'x');
  const char* bytes = text.data();
  ASSERT_TRUE(capture_message(t.client, std::move(text)));
  EXPECT_EQ(t.sender->events.at(0).message.data(), bytes);
}

TEST(CaptureTest, EmptyTextGivesTheUsageErrorAsAnException) {
  TestClient t = make_client();
  // Misuse still produces an event: the level stays info, the message stays empty, and the
  // complaint travels as an exception with the stack of the call.
  const Event* event = only_event(t, capture_message(t.client, ""));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->level, "info");
  EXPECT_EQ(event->message, "");
  ASSERT_EQ(event->exception.size(), 1u);
  EXPECT_EQ(event->exception[0].value, "capture_message called with empty message");
  ASSERT_TRUE(event->exception[0].stacktrace.has_value());
  EXPECT_FALSE(event->exception[0].stacktrace->frames.empty());
}

TEST(CaptureTest, AttachStacktraceAddsTheCurrentThread) {
  TestClient t = make_client(with([](ClientSettings& s) { s.attach_stacktrace = true; }));
  std::int64_t line = 0;
  ASSERT_TRUE(report_test::capture_here(t.client, line));
  const Event& event = t.sender->events.at(0);
  ASSERT_EQ(event.threads.size(), 1u);
  EXPECT_TRUE(event.threads[0].current);
  EXPECT_FALSE(event.threads[0].crashed);

  // The thread carries the stack of the capture, outermost first: the
  // capturing function last, with its line and the source around it; none
  // of the client's own levels (the test body, in namespace report, is
  // taken for one too).
  ASSERT_TRUE(event.threads[0].stacktrace.has_value());
  const std::vector<Frame>& frames = event.threads[0].stacktrace->frames;
  ASSERT_FALSE(frames.empty());
  const Frame& own = frames.back();
  EXPECT_EQ(own.module, "report_test");
  EXPECT_EQ(own.function, "capture_here");
  EXPECT_EQ(own.abs_path, __FILE__);
  EXPECT_EQ(own.lineno, line);
  EXPECT_TRUE(own.in_app);
  EXPECT_NE(own.context_line.find("report::capture_message(client, \"text\")"), std::string::npos)
      << own.context_line;
  for (const Frame& frame : frames) EXPECT_FALSE(frame.module.starts_with("report::")) << frame.function;

  // Off (the default), a message event has no threads.
  TestClient plain = make_client();
  ASSERT_TRUE(report_test::capture_here(plain.client, line));
  EXPECT_TRUE(plain.sender->events.at(0).threads.empty());
}

// Run alone (as ctest does) this is the process's first event, so the
// module list is made while other threads wait for it.
TEST(CaptureTest, ConcurrentCapturesShareOneModuleListAndGetDistinctIds) {
  TestClient t = make_client();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&client = t.client] {
      // A failed ASSERT leaves only this lambda, ending the one thread's loop. The count of 8 * 50
      // = 400 events checked after the joins then shows the shortfall.
      for (int j = 0; j < 50; ++j) ASSERT_TRUE(capture_message(client, "text"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(t.sender->events.size(), 400u);
  std::set<std::string> ids;
  for (const Event& event : t.sender->events) {
    ids.insert(event.event_id);
    EXPECT_EQ(event.modules, t.sender->events[0].modules);
  }
  EXPECT_EQ(ids.size(), 400u);
  // Needed beside the comparison in the loop: lists that were all empty would be equal too.
  EXPECT_FALSE(t.sender->events[0].modules.empty());
}

TEST(SamplingTest, TheRateDecidesWhichEventsGoOn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double rate;
    std::string type;
    // Inclusive bounds. At rate 0.5 the expected count is 1000 with a standard deviation of about
    // 22 (the root of 2000 * 0.5 * 0.5), so 700 and 1300 lie some 13 deviations away and a sound
    // draw does not fail by chance.
    int min_kept, max_kept;  // of 2000
  } cases[] = {
      {1.0, "", 2000, 2000},
      {0.5, "", 700, 1300},  // far outside chance: a broken draw shows here
      {1e-300, "", 0, 0},
      {0.0, "", 0, 0},  // set directly: only start turns 0 into 1.0
      {-1.0, "", 0, 0},
      {nan, "", 0, 0},
      {0.0, "transaction", 2000, 2000},  // not sampled here
      {nan, "check_in", 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " type '" + c.type + "'");
    TestClient t = make_client();
    // Set after make_client, which would turn the 0 of a case into 1.0.
    t.client.settings.sample_rate = c.rate;
    int kept = 0;
    for (int i = 0; i < 2000; ++i) {
      Event event;
      event.type = c.type;
      if (process_event(t.client, std::move(event))) ++kept;
    }
    EXPECT_GE(kept, c.min_kept);
    EXPECT_LE(kept, c.max_kept);
    // The result of process_event and the hand-over must agree: a kept event reaches the sender
    // and a sampled one does not.
    EXPECT_EQ(t.sender->events.size(), static_cast<std::size_t>(kept));
  }
}

TEST(ProcessEventTest, BeforeSendCanReplaceOrDropButSkipsTransactions) {
  TestClient dropping = make_client(
      with([](ClientSettings& s) { s.before_send = [](Event) { return std::nullopt; }; }));
  EXPECT_EQ(capture_message(dropping.client, "text"), std::nullopt);
  EXPECT_TRUE(dropping.sender->events.empty());

  Event transaction;
  // The same client whose before_send drops everything: the transaction arrives because the
  // callback is not applied to it.
  transaction.type = "transaction";
  EXPECT_TRUE(process_event(dropping.client, std::move(transaction)));
  EXPECT_EQ(dropping.sender->events.size(), 1u);

  TestClient replacing = make_client(with([](ClientSettings& s) {
    s.before_send = [](Event event) -> std::optional<Event> {
      event.message = "replaced";
      return event;
    };
  }));
  std::optional<std::string> id = capture_message(replacing.client, "text");
  ASSERT_EQ(replacing.sender->events.size(), 1u);
  EXPECT_EQ(replacing.sender->events[0].message, "replaced");
  // The returned ID is that of the event as replaced. An empty optional never equals a string, so
  // this also fails when capture returned nothing.
  EXPECT_EQ(id, replacing.sender->events[0].event_id);
}

TEST(PrepareEventTest, KeepsWhatTheEventBringsButPlatformAndSdk) {
  TestClient t = make_client(with([](ClientSettings& s) {
    // The client's values differ from the "own" that the event brings, so a field overwritten from
    // the settings shows up.
    s.release = s.environment = s.dist = "client";
  }));
  // The text fields the event brings, each kept as it is.
  const struct {
    const char* name;
    // A pointer to member lets one table both fill the fields and check them afterwards.
    std::string Event::*field;
    const char* value;
  } brought[] = {
      {"event_id", &Event::event_id, "0123456789abcdef0123456789abcdef"},
      {"level", &Event::level, "error"},
      {"server_name", &Event::server_name, "own"},
      {"release", &Event::release, "own"},
      {"dist", &Event::dist, "own"},
      {"environment", &Event::environment, "own"},
  };
  Event event;
  for (const auto& b : brought) event.*b.field = b.value;
  event.timestamp = TimePoint{.unix_seconds = 1, .nanoseconds = 2, .utc_offset_seconds = 0};
  event.platform = "other";
  event.sdk.name = "other";
  ASSERT_TRUE(prepare_event(t.client, event));
  for (const auto& b : brought) EXPECT_EQ(event.*b.field, b.value) << b.name;
  EXPECT_EQ(event.timestamp, (TimePoint{1, 2, 0}));
  EXPECT_EQ(event.platform, "native");
  EXPECT_EQ(event.sdk.name, "logreport");

  // For an event without a server name the configured one is used instead of the host name.
  TestClient named = make_client(with([](ClientSettings& s) { s.server_name = "configured"; }));
  Event bare;
  ASSERT_TRUE(prepare_event(named.client, bare));
  EXPECT_EQ(bare.server_name, "configured");
}

TEST(PrepareEventTest, StepsRunInInstallationOrderAndStopAtTheFirstDrop) {
  const report_test::TestPlatform platform;
  Client client = bare_client(platform);
  std::vector<std::string> ran;
  auto recording = [&ran](std::string name, bool keep) {
    return [&ran, name, keep](Event&) {
      ran.push_back(name);
      return keep;
    };
  };
  client.processors = {{"b", recording("b", true)}, {"a", recording("a", false)},
                       {"c", recording("c", true)}};
  Event event;
  EXPECT_FALSE(prepare_event(client, event));
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a"}));
}

TEST(InstallIntegrationsTest, InstallsSixStepsInOrderAndReportsThemSorted) {
  const report_test::TestPlatform platform;
  Client client = bare_client(platform);
  bool own_ran = false;
  client.processors.emplace_back("Modules", [&own_ran](Event&) {
    own_ran = true;
    return true;
  });
  install_integrations(client);
  std::vector<std::string> order;
  for (const auto& [name, processor] : client.processors) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Modules", "ContextifyFrames", "Environment",
                                             "IgnoreErrors", "IgnoreTransactions", "GlobalTags"}));
  EXPECT_EQ(client.integration_names,
            (std::vector<std::string>{"ContextifyFrames", "Environment", "GlobalTags",
                                      "IgnoreErrors", "IgnoreTransactions", "Modules"}));
  Event event;
  ASSERT_TRUE(prepare_event(client, event));
  EXPECT_TRUE(own_ran);
  EXPECT_TRUE(event.modules.empty());  // the name was taken; ours never ran
}

TEST(EnvironmentStepTest, FillsDeviceOsAndRuntimeWhereKeysAreMissing) {
  TestClient t = make_client();
  Event event;
  event.contexts["device"]["arch"] = "custom";
  event.contexts["runtime"]["num_threads"] = 0;  // counters too: existing keys win

  // A second live thread, so a constant count of 1 would show.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  // The helper blocks until released below, so it is alive while both events pass through the
  // step. Waiting with a predicate also covers a release that comes before the helper has begun to
  // wait.
  std::thread helper([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  Event counted;
  ASSERT_TRUE(step(t.client, "Environment")(event));
  // One event brings keys of its own and the other none: the first shows what is preserved, the
  // second what is filled in.
  ASSERT_TRUE(step(t.client, "Environment")(counted));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_one();
  // Joined before the mutex and the condition variable go out of scope, as the thread uses both.
  helper.join();

  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Counts the CPUs this thread may run on, not those of the machine. Under a restricted affinity,
  // as in some containers, the two differ.
  const std::int64_t usable = CPU_COUNT(&set);

  // std::get throws when the value holds another type, so these lines check the stored type as
  // well as the value.
  EXPECT_EQ(std::get<std::string>(event.contexts["device"]["arch"].data), "custom");
  EXPECT_EQ(std::get<std::int64_t>(event.contexts["runtime"]["num_threads"].data), 0);
  const ValueMap& device = counted.contexts["device"];
  const ValueMap& runtime = counted.contexts["runtime"];
#if defined(__x86_64__)
  EXPECT_EQ(std::get<std::string>(device.at("arch").data), "amd64");
#endif
  EXPECT_EQ(std::get<std::int64_t>(device.at("num_cpu").data), usable);
  EXPECT_EQ(std::get<std::string>(counted.contexts["os"].at("name").data), "linux");
  EXPECT_EQ(std::get<std::string>(runtime.at("name").data), build_info::kRuntimeName);
  EXPECT_EQ(std::get<std::string>(runtime.at("version").data), build_info::kRuntimeVersion);
  // At least the test's own thread and the helper. No exact number, since the process may have
  // further threads.
  EXPECT_GE(std::get<std::int64_t>(runtime.at("num_threads").data), 2);
  EXPECT_EQ(std::get<std::int64_t>(runtime.at("max_procs").data), usable);
  EXPECT_EQ(std::get<std::int64_t>(runtime.at("num_foreign_calls").data), 0);
  // Together with the five lookups above this shows that the step adds no other key.
  EXPECT_EQ(runtime.size(), 5u);
}

// The device's count is the platform's when the step is installed; the
// runtime's, when each event passes.
TEST(EnvironmentStepTest, CountsTheProcessorsThePlatformGives) {
  report_test::TestPlatform platform;
  platform.processors = 3;
  Client client = bare_client(platform);
  install_integrations(client);
  platform.processors = 2;
  Event event;
  ASSERT_TRUE(step(client, "Environment")(event));
  EXPECT_EQ(std::get<std::int64_t>(event.contexts["device"].at("num_cpu").data), 3);
  EXPECT_EQ(std::get<std::int64_t>(event.contexts["runtime"].at("max_procs").data), 2);
}

TEST(ModulesStepTest, ListsTheProgramAndTheLibrariesOfTheBuild) {
  TestClient t = make_client();
  Event event;
  ASSERT_TRUE(step(t.client, "Modules")(event));
  ASSERT_TRUE(event.modules.contains("logreport"));
  EXPECT_EQ(event.modules["logreport"], build_info::kFromWorkingTree
                                            ? std::string("(devel)")
                                            : std::string(build_info::kProgramVersion));
  EXPECT_EQ(event.modules["libcurl"], LIBCURL_VERSION);
  EXPECT_TRUE(event.modules.contains("re2"));
  EXPECT_TRUE(event.modules.contains("libdw"));
  for (const auto& [path, version] : event.modules) EXPECT_FALSE(version.empty()) << path;

  // Once the list exists, it replaces whatever an event brought.
  Event own;
  // Unlike the contexts, where existing keys win, a module list brought by the event is not merged
  // but lost.
  own.modules = {{"mine", "1"}};
  ASSERT_TRUE(step(t.client, "Modules")(own));
  EXPECT_EQ(own.modules, event.modules);
}

TEST(ModulesStepTest, AReplacedModuleNamesItsReplacement) {
  struct Case {
    // Path, version, replacement path and replacement version, in that order. An empty replacement
    // path means not replaced, and an empty replacement version leaves no trailing space.
    build_info::Module module;
    std::string value;
  } cases[] = {
      {{"a", "v1", "", ""}, "v1"},
      {{"a", "v1", "../fork", "v2"}, "v1 => ../fork v2"},
      {{"a", "v1", "../fork", ""}, "v1 => ../fork"},
  };
  for (const Case& c : cases) EXPECT_EQ(module_version(c.module), c.value);
}

TEST(IgnoreStepsTest, DropAnEventAtTheFirstPatternFoundAnywhereInACandidate) {
  struct Case {
    std::string name;
    std::vector<std::string> errors, transactions;
    // `type` and `value` describe one exception, which is added only when `type` is not empty; a
    // value alone would be ignored.
    std::string message, type, value, transaction;
    bool dropped;
  } cases[] = {
      {"no patterns", {}, {}, "disk full", "", "", "", false},
      {"search, not a whole match", {"isk"}, {}, "disk full", "", "", "", true},
      {"anchors still anchor", {"^full"}, {}, "disk full", "", "", "", false},
      {"no match", {"memory"}, {}, "disk full", "", "", "", false},
      {"invalid pattern left out", {"(", "memory"}, {}, "disk full", "", "", "", false},
      {"invalid pattern, valid one works", {"(", "full$"}, {}, "disk full", "", "", "", true},
      {"exception type", {"Usage"}, {}, "", "report::UsageError", "x", "", true},
      {"exception value", {"empty message"}, {}, "", "T", "called with empty message", "", true},
      {"transactions list ignores message", {}, {"disk"}, "disk full", "", "", "", false},
      {"transaction", {}, {"^GET /health"}, "", "", "", "GET /healthz", true},
      {"errors list ignores transaction", {"health"}, {}, "m", "", "", "GET /health", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient t = make_client(with([&](ClientSettings& s) {
      s.ignore_errors = c.errors;
      s.ignore_transactions = c.transactions;
    }));
    Event event;
    event.message = c.message;
    event.transaction = c.transaction;
    if (!c.type.empty()) {
      Exception exception;
      exception.type = c.type;
      exception.value = c.value;
      event.exception.push_back(std::move(exception));
    }
    // Runs the whole chain of steps, not one picked by name, because either of the two ignore
    // steps may be the one that drops the event.
    EXPECT_EQ(prepare_event(t.client, event), !c.dropped);
  }
}

// Installs the steps with exactly `entries` as the environment.
TestClient client_with_environment(std::vector<std::string> entries, ClientSettings settings = {}) {
  // The table is a temporary that is gone once make_client has returned. A step that kept a
  // reference to it would be caught by the test of the copied tags.
  return make_client(std::move(settings), Environment(std::move(entries)));
}

TEST(GlobalTagsStepTest, ReadsPrefixedVariablesOnceAtInstall) {
  struct Case {
    std::vector<std::string> environment;
    // The key is what stands between the prefix and the first equals sign, the value all that
    // follows: "a=b=c" gives key "a" and value "b=c". Case matters in the prefix, the last of two
    // equal keys wins, and an entry without an equals sign gives no tag.
    StringMap tags;
  } cases[] = {
      {{"PATH=/bin", "HOME=/root"}, {}},
      {{"SENTRY_TAGS_team=core"}, {{"team", "core"}}},
      {{"SENTRY_TAGS_=x"}, {{"", "x"}}},
      {{"SENTRY_TAGS_a=b=c"}, {{"a", "b=c"}}},
      {{"SENTRY_TAGS_a="}, {{"a", ""}}},
      {{"sentry_tags_team=core", "Sentry_Tags_x=y", "SENTRY_TAGSx=y"}, {}},
      {{"SENTRY_TAGS_a=first", "OTHER=1", "SENTRY_TAGS_a=second"}, {{"a", "second"}}},
      {{"SENTRY_TAGS_noequals"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.environment));
    TestClient t = client_with_environment(c.environment);
    Event event;
    ASSERT_TRUE(step(t.client, "GlobalTags")(event));
    EXPECT_EQ(event.tags, c.tags);
  }

  // Read once, at install: the step keeps its own copy, not the table it
  // was given, which is gone by the time the step runs.
  TestClient t = client_with_environment({"SENTRY_TAGS_kept=" + std::string(100, 'v')});
  Event event;
  ASSERT_TRUE(step(t.client, "GlobalTags")(event));
  EXPECT_EQ(event.tags, (StringMap{{"kept", std::string(100, 'v')}}));
}

TEST(GlobalTagsStepTest, EventTagWinsThenOptionTagThenEnvironmentTag) {
  // Each tag tests one rank: "a" is set in all three places, "b" in the option and the
  // environment, "c" in the environment alone.
  TestClient t = client_with_environment({"SENTRY_TAGS_a=env", "SENTRY_TAGS_b=env",
                                          "SENTRY_TAGS_c=env"},
                                         with([](ClientSettings& s) { s.tags = {{"a", "option"}, {"b", "option"}}; }));
  Event event;
  event.tags = {{"a", "event"}};
  ASSERT_TRUE(step(t.client, "GlobalTags")(event));
  EXPECT_EQ(event.tags, (StringMap{{"a", "event"}, {"b", "option"}, {"c", "env"}}));
}

TEST(CaptureDocumentTest, SdkContextsAndModulesAsWritten) {
  TestClient t = make_client();
  ASSERT_TRUE(capture_message(t.client, "text"));
  std::expected<std::string, Error> document = write_event_document(t.sender->events.at(0));
  ASSERT_TRUE(document) << document.error().text();

  // Searched for in the raw text because the order of the keys and the exact form are part of what
  // is checked, which a comparison of parsed values would not show.
  EXPECT_NE(document->find(R"("sdk":{"name":"logreport","version":"0.27.0","integrations":)"
                           R"(["ContextifyFrames","Environment","GlobalTags","IgnoreErrors",)"
                           R"("IgnoreTransactions","Modules"],)"
                           R"("packages":[{"name":"logreport","version":"0.27.0"}]})"),
            std::string::npos)
      << *document;

  const ordered_json json = ordered_json::parse(*document);
  EXPECT_EQ(keys(json.at("contexts")), (std::vector<std::string>{"device", "os", "runtime"}));
  EXPECT_EQ(keys(json["contexts"]["device"]), (std::vector<std::string>{"arch", "num_cpu"}));
  EXPECT_EQ(keys(json["contexts"]["os"]), (std::vector<std::string>{"name"}));
  EXPECT_EQ(keys(json["contexts"]["runtime"]),
            (std::vector<std::string>{"max_procs", "name", "num_foreign_calls", "num_threads",
                                      "version"}));
#if defined(__x86_64__)
  EXPECT_EQ(json["contexts"]["device"]["arch"], "amd64");
#endif
  EXPECT_EQ(json["contexts"]["os"]["name"], "linux");

  const std::vector<std::string> modules = keys(json.at("modules"));
  ASSERT_FALSE(modules.empty());
  // Says something about the written document because `keys` keeps its order and does not sort.
  EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end()));
  EXPECT_EQ(json["modules"]["libcurl"], LIBCURL_VERSION);
  EXPECT_EQ(json["server_name"], host_name());
  EXPECT_EQ(json["platform"], "native");
}

}  // namespace
}  // namespace report
