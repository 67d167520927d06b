#include "report/event/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

// Records are built with designated initializers that name only the fields a
// case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace report {
namespace {

// 2024-03-05T14:07:09Z
constexpr std::int64_t kSeconds = 1'709'647'629;

// Turns an event into its document for comparison. A failed write is recorded as a test failure
// and yields an empty string, so the caller's comparison fails too instead of the test crashing.
std::string document_of(const Event& event) {
  std::expected<std::string, Error> document = write_event_document(event);
  // The streamed message is evaluated only when the expectation fails, which matters because
  // error() may be read only when the result holds no value.
  EXPECT_TRUE(document.has_value()) << document.error().text();
  return document.value_or("");
}

// The message event as capture fills it for a log file.
Event message_event() {
  Event event;
  // Contexts, tags and modules are filled out of key order here, yet the document lists them
  // sorted: device, os, runtime for the contexts, and lib, libcurl, zlib for the modules.
  event.contexts["runtime"] = ValueMap{{"version", "12.2.0"}, {"name", "gcc"}};
  event.contexts["os"] = ValueMap{{"name", "linux"}, {"kernel_version", "6.1.0"}};
  event.contexts["device"] = ValueMap{{"num_cpu", 15}, {"arch", "amd64"}};
  event.environment = "production";
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.level = "info";
  event.message = "started\n<b>&\"quoted\"\tcaf\xe9\n";
  event.platform = "native";
  event.release = "v1.2.3";
  event.sdk.name = "report.cpp";
  event.sdk.version = "0.27.0";
  event.sdk.integrations = {"ContextifyFrames", "Environment", "GlobalTags"};
  event.sdk.packages = {{"cpp:report", "0.27.0"}};
  event.server_name = "build-7";
  event.tags = {{"team", "core"}, {"region", "eu"}};
  event.modules = {{"zlib", "1.2.13"}, {"libcurl", "7.88.1"}, {"lib", "1"}};
  // The members are seconds since the epoch, nanoseconds and the offset from UTC in seconds.
  // 19,800 seconds is 5 h 30 min, so 14:07:09 UTC is written as 19:37:09 with +05:30, and
  // 120,000,000 ns becomes .12 with the trailing zeros dropped.
  event.timestamp = TimePoint{kSeconds, 120'000'000, 19'800};
  return event;
}

TEST(EventDocument, MessageEventKeysInOrder) {
  EXPECT_EQ(document_of(message_event()),
            R"({"contexts":{"device":{"arch":"amd64","num_cpu":15},)"
            R"("os":{"kernel_version":"6.1.0","name":"linux"},"runtime":{"name":"gcc","version":"12.2.0"}},)"
            R"("environment":"production","event_id":"0123456789abcdef0123456789abcdef","level":"info",)"
            R"("message":"started\n\u003cb\u003e\u0026\"quoted\"\tcaf\ufffd\n","platform":"native",)"
            R"("release":"v1.2.3","sdk":{"name":"report.cpp","version":"0.27.0",)"
            R"("integrations":["ContextifyFrames","Environment","GlobalTags"],)"
            R"("packages":[{"name":"cpp:report","version":"0.27.0"}]},"server_name":"build-7",)"
            R"("tags":{"region":"eu","team":"core"},"user":{},)"
            R"("modules":{"lib":"1","libcurl":"7.88.1","zlib":"1.2.13"},)"
            R"("timestamp":"2024-03-05T19:37:09.12+05:30"})");
}

// sdk and user are written as empty objects even when nothing in them is set, whereas other empty
// fields, the timestamp among them, lose their key.
TEST(EventDocument, EmptyEventStillWritesSdkAndUser) {
  EXPECT_EQ(document_of(Event{}), R"({"sdk":{},"user":{}})");
}

// The document is added after what the buffer already holds, byte for byte the same as the text
// returned by the string version.
TEST(EventDocument, AppendsToTheCallersBuffer) {
  std::string out = "header\n";
  ASSERT_TRUE(append_event_document(out, message_event()).has_value());
  EXPECT_EQ(out, "header\n" + document_of(message_event()));
}

TEST(EventDocument, ExceptionEventWithOneFrame) {
  Event event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.level = "info";
  // Designated initializers must follow the order in which the members are declared, so reordering
  // the fields of a record breaks these initializers.
  const Frame frame{.function = "capture_message", .module = "report", .abs_path = "/src/report/capture.cc",
                    .lineno = 42, .pre_context = {"// a", "void f() {"}, .context_line = "  return capture();",
                    .post_context = {"}"}, .in_app = true};
  event.exception.push_back({.type = "report::UsageError",
                             .value = "capture_message called with empty message",
                             .stacktrace = Stacktrace{.frames = {frame}}});
  event.timestamp = TimePoint{kSeconds, 0, 0};
  EXPECT_EQ(document_of(event),
            R"({"event_id":"0123456789abcdef0123456789abcdef","level":"info","sdk":{},"user":{},)"
            R"("exception":[{"type":"report::UsageError","value":"capture_message called with empty message",)"
            R"("stacktrace":{"frames":[{"function":"capture_message","module":"report",)"
            R"("abs_path":"/src/report/capture.cc","lineno":42,"pre_context":["// a","void f() {"],)"
            R"("context_line":"  return capture();","post_context":["}"],"in_app":true}]}}],)"
            R"("timestamp":"2024-03-05T14:07:09Z"})");
}

// Every record the error form can hold, each with the keys in their order and
// the empty ones left out.
TEST(EventDocument, EveryRecordOfTheErrorForm) {
  Event event;
  event.breadcrumbs.push_back({.type = "http",
                               .category = "net",
                               .message = "GET",
                               .data = {{"status", 200}},
                               .level = "warning",
                               .timestamp = TimePoint{kSeconds, 5, 0}});
  // The zero time point counts as unset.
  event.breadcrumbs.push_back({.message = "no time", .timestamp = TimePoint{-62'135'596'800, 0, 0}});
  event.dist = "d1";
  // The list sorts before ratio in the output. Null and false inside a list are values in their
  // own right and are kept, unlike unset fields of a record.
  event.extra = {{"ratio", 0.25}, {"list", ValueList{nullptr, false}}};
  event.fingerprint = {"{{ default }}", "x"};
  // A stack trace that is present but has no frames still appears, as an empty object.
  event.threads.push_back({.id = "1", .name = "main", .stacktrace = Stacktrace{}, .current = true});
  event.transaction = "job";
  event.user = {.id = "u1", .email = "a@b", .ip_address = "::1", .username = "ann", .name = "Ann",
                .segment = "s", .data = {{"k", "v"}}};
  event.logger = "root";
  event.request = Request{.url = "http://h/", .method = "GET", .data = "d", .query_string = "q=1",
                          .cookies = "c=1", .headers = {{"b", "2"}, {"a", "1"}}, .env = {{"E", "e"}}};
  // in_app is not set here and still comes out as false, so a frame writes that key either way,
  // while its empty strings and the unset line number are left out.
  const Frame frame{.function = "f", .symbol = "_Z1fv", .filename = "f.cc", .colno = 3, .vars = {{"i", 1}},
                    .package = "p", .instruction_addr = "0x10", .addr_mode = "abs", .symbol_addr = "0x8",
                    .image_addr = "0x0", .platform = "native", .stack_start = true};
  // handled is set to false and is written as false; being set is enough for the key to appear.
  event.exception.push_back({.type = "E",
                             .module = "m",
                             .thread_id = 7,
                             .stacktrace = Stacktrace{.frames = {frame}, .frames_omitted = {1, 2}},
                             .mechanism = Mechanism{.type = "generic",
                                                    .description = "d",
                                                    .help_link = "h",
                                                    .handled = false,
                                                    .data = {{"z", "y"}}}});
  // The patch level of 0 counts as empty and has no key in the output, while major 6 and minor 1
  // are written.
  event.debug_meta = DebugMeta{
      .sdk_info = SdkInfo{.sdk_name = "linux", .version_major = 6, .version_minor = 1, .version_patchlevel = 0},
      .images = {{.type = "elf", .image_addr = "0x1000", .image_size = 4096, .debug_id = "id", .arch = "x86_64"}}};
  // Within the error form the check-in is a nested object that drops its empty monitor_slug. The
  // check-in form writes that key even when it is empty.
  event.check_in = CheckIn{.check_in_id = "c", .status = "ok"};
  event.monitor_config = MonitorConfig{.timezone = "UTC"};
  // Only the transaction form writes these.
  event.start_timestamp = TimePoint{kSeconds, 0, 0};
  event.spans.push_back({.span_id = "s"});
  event.transaction_info = TransactionInfo{"url"};
  event.attachments.push_back({"a.txt", "text/plain", "payload"});

  EXPECT_EQ(document_of(event),
            R"({"breadcrumbs":[{"type":"http","category":"net","message":"GET","data":{"status":200},)"
            R"("level":"warning","timestamp":"2024-03-05T14:07:09.000000005Z"},{"message":"no time"}],)"
            R"("dist":"d1","extra":{"list":[null,false],"ratio":0.25},"fingerprint":["{{ default }}","x"],)"
            R"("sdk":{},"threads":[{"id":"1","name":"main","stacktrace":{},"current":true}],)"
            R"("transaction":"job","user":{"id":"u1","email":"a@b","ip_address":"::1","username":"ann",)"
            R"("name":"Ann","segment":"s","data":{"k":"v"}},"logger":"root",)"
            R"("request":{"url":"http://h/","method":"GET","data":"d","query_string":"q=1","cookies":"c=1",)"
            R"("headers":{"a":"1","b":"2"},"env":{"E":"e"}},)"
            R"("exception":[{"type":"E","module":"m","thread_id":7,"stacktrace":{"frames":[{"function":"f",)"
            R"("symbol":"_Z1fv","filename":"f.cc","colno":3,"in_app":false,"vars":{"i":1},"package":"p",)"
            R"("instruction_addr":"0x10","addr_mode":"abs","symbol_addr":"0x8","image_addr":"0x0",)"
            R"("platform":"native","stack_start":true}],"frames_omitted":[1,2]},)"
            R"("mechanism":{"type":"generic","description":"d","help_link":"h","handled":false,"data":{"z":"y"}}}],)"
            R"("debug_meta":{"sdk_info":{"sdk_name":"linux","version_major":6,"version_minor":1},)"
            R"("images":[{"type":"elf","image_addr":"0x1000","image_size":4096,"debug_id":"id","arch":"x86_64"}]},)"
            R"("check_in":{"check_in_id":"c","status":"ok"},"monitor_config":{"timezone":"UTC"}})");
}

// Each record with every one of its keys set, alone in an event: the
// document writes each key, in its order. (The records the tests above
// fill whole are left out.)
TEST(EventDocument, EveryKeyOfEachRecord) {
  const Frame every_key{.function = "f", .symbol = "_Z1fv", .module = "m", .filename = "f.cc",
                        .abs_path = "/src/f.cc", .lineno = 12, .colno = 3, .pre_context = {"a"},
                        .context_line = "b", .post_context = {"c"}, .in_app = true, .vars = {{"i", 1}},
                        .package = "p", .instruction_addr = "0x10", .addr_mode = "abs", .symbol_addr = "0x8",
                        .image_addr = "0x0", .platform = "native", .stack_start = true};
  struct Case {
    const char* record;
    std::function<void(Event&)> set;
    std::string document;
  };
  const Case cases[] = {
      {"thread",
       [](Event& e) {
         e.threads.push_back({.id = "7", .name = "worker", .stacktrace = Stacktrace{.frames = {{.function = "g"}}},
                              .crashed = true, .current = true});
       },
       R"({"sdk":{},"threads":[{"id":"7","name":"worker","stacktrace":{"frames":[{"function":"g","in_app":false}]},)"
       R"("crashed":true,"current":true}],"user":{}})"},
      {"exception, its stack trace, frame and mechanism",
       [&](Event& e) {
         e.exception.push_back(
             {.type = "E", .value = "v", .module = "m", .thread_id = 7,
              .stacktrace = Stacktrace{.frames = {every_key}, .frames_omitted = {1, 2}},
              .mechanism = Mechanism{.type = "generic", .description = "d", .help_link = "h", .handled = true,
                                     .data = {{"z", "y"}}}});
       },
       R"({"sdk":{},"user":{},"exception":[{"type":"E","value":"v","module":"m","thread_id":7,)"
       R"("stacktrace":{"frames":[{"function":"f","symbol":"_Z1fv","module":"m","filename":"f.cc",)"
       R"("abs_path":"/src/f.cc","lineno":12,"colno":3,"pre_context":["a"],"context_line":"b",)"
       R"("post_context":["c"],"in_app":true,"vars":{"i":1},"package":"p","instruction_addr":"0x10",)"
       R"("addr_mode":"abs","symbol_addr":"0x8","image_addr":"0x0","platform":"native","stack_start":true}],)"
       R"("frames_omitted":[1,2]},)"
       R"("mechanism":{"type":"generic","description":"d","help_link":"h","handled":true,"data":{"z":"y"}}}]})"},
      {"debug meta, its SDK info and debug image",
       [](Event& e) {
         e.debug_meta = DebugMeta{
             .sdk_info = SdkInfo{.sdk_name = "linux", .version_major = 6, .version_minor = 1,
                                 .version_patchlevel = 9},
             .images = {{.type = "elf", .image_addr = "0x1000", .image_size = 4096, .debug_id = "id",
                         .debug_file = "/d", .code_id = "c0de", .code_file = "/bin/x", .image_vmaddr = "0x400",
                         .arch = "x86_64", .uuid = "u"}}};
       },
       R"({"sdk":{},"user":{},"debug_meta":{"sdk_info":{"sdk_name":"linux","version_major":6,"version_minor":1,)"
       R"("version_patchlevel":9},"images":[{"type":"elf","image_addr":"0x1000","image_size":4096,)"
       R"("debug_id":"id","debug_file":"/d","code_id":"c0de","code_file":"/bin/x","image_vmaddr":"0x400",)"
       R"("arch":"x86_64","uuid":"u"}]}})"},
      {"check-in and monitor config in the error form",
       [](Event& e) {
         e.check_in = CheckIn{.check_in_id = "c", .monitor_slug = "m", .status = "ok", .duration = 0.5};
         e.monitor_config = MonitorConfig{.schedule = {{"type", "interval"}}, .checkin_margin = 1,
                                          .max_runtime = 2, .timezone = "UTC"};
       },
       R"({"sdk":{},"user":{},"check_in":{"check_in_id":"c","monitor_slug":"m","status":"ok","duration":0.5},)"
       R"("monitor_config":{"schedule":{"type":"interval"},"checkin_margin":1,"max_runtime":2,"timezone":"UTC"}})"},
      {"span",
       [](Event& e) {
         e.type = "transaction";
         e.spans.push_back({.trace_id = "t", .span_id = "s", .parent_span_id = "p", .name = "n", .op = "o",
                            .description = "d", .status = "ok", .tags = {{"k", "v"}},
                            .start_timestamp = TimePoint{kSeconds, 0, 0},
                            .timestamp = TimePoint{kSeconds + 1, 0, 0}, .data = {{"n", 1}}});
       },
       R"({"sdk":{},"user":{},"type":"transaction","spans":[{"trace_id":"t","span_id":"s","parent_span_id":"p",)"
       R"("name":"n","op":"o","description":"d","status":"ok","tags":{"k":"v"},)"
       R"("start_timestamp":"2024-03-05T14:07:09Z","timestamp":"2024-03-05T14:07:10Z","data":{"n":1}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Event event;
    c.set(event);
    EXPECT_EQ(document_of(event), c.document);
  }
}

// The spans, the transaction source and the start time appear in this form, with the start time
// directly before the closing timestamp. The times are one second apart: kSeconds, then +1 for the
// span's end and +2 for the event's, giving 14:07:09, :10 and :11.
TEST(EventDocument, TransactionForm) {
  Event event;
  event.type = "transaction";
  event.event_id = "e";
  event.transaction = "GET /";
  event.spans.push_back({.trace_id = "t",
                         .span_id = "s",
                         .parent_span_id = "p",
                         .op = "http",
                         .status = "ok",
                         .tags = {{"k", "v"}},
                         .start_timestamp = TimePoint{kSeconds, 0, 0},
                         .timestamp = TimePoint{kSeconds + 1, 0, 0},
                         .data = {{"n", 1}}});
  event.transaction_info = TransactionInfo{"route"};
  event.timestamp = TimePoint{kSeconds + 2, 0, 0};
  event.start_timestamp = TimePoint{kSeconds, 0, 0};
  EXPECT_EQ(document_of(event),
            R"({"event_id":"e","sdk":{},"transaction":"GET /","user":{},"type":"transaction",)"
            R"("spans":[{"trace_id":"t","span_id":"s","parent_span_id":"p","op":"http","status":"ok",)"
            R"("tags":{"k":"v"},"start_timestamp":"2024-03-05T14:07:09Z","timestamp":"2024-03-05T14:07:10Z",)"
            R"("data":{"n":1}}],"transaction_info":{"source":"route"},)"
            R"("start_timestamp":"2024-03-05T14:07:09Z","timestamp":"2024-03-05T14:07:11Z"})");
}

TEST(EventDocument, CheckInFormIsADocumentOfItsOwn) {
  // Starting from the full sample event shows what this form drops: of the sample's own fields
  // only release and environment reach the document, and message, tags, contexts and even the
  // event id and timestamp do not.
  Event event = message_event();
  event.type = "check_in";
  event.check_in = CheckIn{.check_in_id = "c1", .monitor_slug = "nightly", .status = "ok", .duration = 2.5};
  event.monitor_config = MonitorConfig{.schedule = {{"type", "crontab"}, {"value", "0 * * * *"}},
                                       .checkin_margin = 5,
                                       .max_runtime = 30,
                                       .timezone = "UTC"};
  EXPECT_EQ(document_of(event),
            R"({"check_in_id":"c1","monitor_slug":"nightly","status":"ok","duration":2.5,)"
            R"("release":"v1.2.3","environment":"production","monitor_config":{"schedule":{"type":"crontab",)"
            R"("value":"0 * * * *"},"checkin_margin":5,"max_runtime":30,"timezone":"UTC"}})");

  // With no check-in filled in, the id, slug and status are still written as empty strings, while
  // duration, release, environment and monitor_config disappear.
  Event bare;
  bare.type = "check_in";
  EXPECT_EQ(document_of(bare), R"({"check_in_id":"","monitor_slug":"","status":""})");
}

// A failed append must not leave a partial document behind, whichever field caused it and however
// deeply it is nested.
TEST(EventDocument, FailureLeavesTheBufferAsItWas) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry plants one value that cannot be written. JSON has no NaN or infinity; an offset of
  // 86,400 seconds is a full day, beyond what a timestamp's offset can express; and
  // 253,402,300,800 seconds is the start of year 10000, which no longer fits a four-digit year.
  const std::function<void(Event&)> spoilers[] = {
      [&](Event& e) { e.contexts["os"]["load"] = nan; },
      [&](Event& e) { e.extra["deep"] = ValueList{ValueMap{{"x", -inf}}}; },
      [&](Event& e) { e.breadcrumbs.push_back({.data = {{"x", inf}}}); },
      [&](Event& e) { e.breadcrumbs.push_back({.timestamp = TimePoint{0, 0, 86'400}}); },
      [&](Event& e) { e.exception.push_back({.mechanism = Mechanism{.data = {{"x", nan}}}}); },
      [&](Event& e) {
        Frame frame;
        frame.vars = {{"x", nan}};
        e.exception.push_back({.stacktrace = Stacktrace{.frames = {frame}}});
      },
      [&](Event& e) { e.timestamp = TimePoint{253'402'300'800, 0, 0}; },
      [&](Event& e) {
        // Switching the type sends the event through the check-in form, so that path is held to
        // the same rule as the error form.
        e.type = "check_in";
        e.check_in = CheckIn{.duration = nan};
      },
  };
  for (const auto& spoil : spoilers) {
    // A fresh event each round keeps the spoiled values from piling up, so a failure can come only
    // from the entry under test.
    Event event = message_event();
    spoil(event);
    std::string out = "kept";
    std::expected<void, Error> written = append_event_document(out, event);
    // Stops the test here if the write succeeded, since reading error() below is valid only on a
    // failed result.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(out, "kept");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with the prefix.
    EXPECT_EQ(written.error().text().rfind("json: ", 0), 0u) << written.error().text();
    EXPECT_FALSE(write_event_document(event).has_value());
  }
}

// Each round fills a single field of a new user, so a field forgotten by the check shows up by
// itself. A data entry counts even when its value is an empty string. A field added to User needs
// a filler here as well.
TEST(UserIsEmpty, AnyFieldMakesItNonEmpty) {
  EXPECT_TRUE(user_is_empty(User{}));
  const std::function<void(User&)> fillers[] = {
      [](User& u) { u.id = "x"; },        [](User& u) { u.email = "x"; },
      [](User& u) { u.ip_address = "x"; }, [](User& u) { u.username = "x"; },
      [](User& u) { u.name = "x"; },       [](User& u) { u.segment = "x"; },
      [](User& u) { u.data["k"] = ""; },
  };
  for (const auto& fill : fillers) {
    User user;
    fill(user);
    EXPECT_FALSE(user_is_empty(user));
  }
}

}  // namespace
}  // namespace report
