// The real logreport binary against real peers on loopback: the loopback
// test server (plain and TLS), the mapping forward proxy, refused ports,
// FIFOs and files that misbehave. Every run is bounded in wall time, and the
// fault rows assert that bound as well as the streams and the exit status.

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "report/stack/source_context.h"
#include "tests/support/loopback_port.h"
#include "tests/support/run_binary.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::TestServer;
using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;
using namespace std::string_literals;
using Args = std::vector<std::string>;

constexpr const char* kBinary = LOGREPORT_BINARY;
constexpr const char* kFlushFailed = "Failed to flush Sentry buffer within the expected time.\n";
const std::regex kIdLine("Sent message to Sentry with event ID: ([0-9a-f]{32})\n");
const std::regex kBothLines(
    "Sent message to Sentry with event ID: ([0-9a-f]{32})\nSentry buffer flushed successfully\\.\n");

using test_support::Launch;
using test_support::LoopbackPort;
using test_support::Outcome;
using test_support::Stderr;
using test_support::Stdout;
using test_support::TempDir;

Outcome run(const Launch& launch) { return test_support::run_binary(launch); }

// What every run gets: no inherited proxy or DSN variables, a fixed zone, a
// release so that no git runs, and the sanitizer options of the test run.
std::vector<std::string> base_environment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC", "SENTRY_RELEASE=e2e"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // ThreadSanitizer sleeps a second in _exit by default, which the time
  // bounds would count against the binary.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") + "atexit_sleep_ms=0");
  return env;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes `count` copies of `line` to the file at `path`, many to a write.
void write_repeated(const std::string& path, const std::string& line, std::size_t count) {
  const std::size_t per_block = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(line.size(), 1));
  std::string block;
  for (std::size_t i = 0; i < per_block; ++i) block += line;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t left = count; left > 0;) {
    const std::size_t lines = std::min(left, per_block);
    out.write(block.data(), static_cast<std::streamsize>(lines * line.size()));
    left -= lines;
  }
}

// The body's three lines, without their line feeds, as views into it;
// empty when it is not exactly three LF-terminated lines. (A huge log's
// lines are not copied.)
std::vector<std::string_view> envelope_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) return {};
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 3) return {};
  return lines;
}

// The raw (still escaped) bytes of the document's "message" value.
std::string_view raw_message(std::string_view document) {
  const std::string_view open = "\"message\":\"";
  const std::size_t start = document.find(open);
  if (start == std::string_view::npos) return "<no message>";
  const std::size_t end = document.find("\",\"platform\":", start);
  if (end == std::string_view::npos) return "<message not followed by platform>";
  return document.substr(start + open.size(), end - start - open.size());
}

// The environment of a run that sends to `dsn`.
std::vector<std::string> environment_for(const std::string& dsn) {
  std::vector<std::string> env = base_environment();
  env.push_back("SENTRY_DSN=" + dsn);
  return env;
}

// How a run that went as it should ends: the ID line and the flush line on
// stdout, nothing on stderr, status 0.
testing::AssertionResult delivered(const Outcome& result) {
  if (std::regex_match(result.out, kBothLines) && result.err.empty() && result.status == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "status " << result.status << "\n--- stdout:\n"
                                     << result.out << "--- stderr:\n" << result.err;
}

// Every test's own directory, for its log and whatever else it needs.
class EndToEnd : public testing::Test {
 protected:
  // Writes `bytes` to a file of the test's directory; returns its path.
  std::string write_log(const std::string& bytes, const std::string& name = "app.log") const {
    const std::string path = dir_ / name;
    write_file(path, bytes);
    return path;
  }

  TempDir dir_{"e2e"};
};

// ---------------------------------------------------------------------------
// Private namespaces, for runs that must not reach past loopback or must not
// see the source tree. Root makes them directly, anyone else only where user
// namespaces are allowed.

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// `argv` run in new namespaces of the kinds given ("--net", "--mount"), after
// the shell command `setup`; a new network namespace gets lo up and nothing
// else. Every step execs the next, so the process id stays the program's.
Args in_namespaces(const Args& kinds, const std::string& setup, const Args& argv) {
  Args wrapped = {"/usr/bin/unshare"};
  if (geteuid() != 0) wrapped.insert(wrapped.end(), {"--user", "--map-root-user"});
  wrapped.insert(wrapped.end(), kinds.begin(), kinds.end());
  std::string script;
  if (std::ranges::find(kinds, "--net") != kinds.end()) script += shell_quoted(ip_program()) + " link set lo up && ";
  if (!setup.empty()) script += setup + " && ";
  script += "exec \"$@\"";
  wrapped.insert(wrapped.end(), {"/bin/sh", "-c", script, "sh"});
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Why in_namespaces(kinds, ...) cannot run here, or "" when it can.
std::string namespaces_missing(const Args& kinds) {
  const test_support::Outcome probe =
      test_support::run_binary({.argv = in_namespaces(kinds, "", {"/bin/true"}), .env = {"PATH=/usr/bin:/bin"},
                                .program = "/usr/bin/unshare"});
  if (probe.status == 0) return "";
  std::string what = "no private namespace here (unshare";
  for (const std::string& kind : kinds) what += " " + kind;
  return what + ", status " + std::to_string(probe.status) + "): " + probe.err;
}

// ---------------------------------------------------------------------------
// The run that must work, byte for byte.

TEST_F(EndToEnd, DeliversTheExactEnvelopeWithTheExactHeaders) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // CRLF and a lone CR, "<>&", a tab, a Latin-1 byte, U+2028, NULs, and no
  // final line feed.
  const std::string log = write_log("first\r\nsecond <b>&amp;\tx\ra\r\ncaf\xE9 \xE2\x80\xA8nul:\0\0:end"s);
  const std::string escaped =
      "first\\nsecond \\u003cb\\u003e\\u0026amp;\\tx\\ra\\ncaf\\ufffd \\u2028nul:\\u0000\\u0000:end\\n";
  const std::string decoded =
      "first\nsecond <b>&amp;\tx\ra\ncaf\xEF\xBF\xBD \xE2\x80\xA8nul:\0\0:end\n"s;

  std::vector<std::string> env = environment_for(server.dsn("pub:sec", "42"));
  std::erase(env, "SENTRY_RELEASE=e2e");
  env.insert(env.end(), {"SENTRY_ENVIRONMENT=production", "SENTRY_RELEASE=1.2.3-e2e", "SENTRY_TAGS_team=payments"});
  const Outcome result = run({{kBinary, log}, env});

  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.out, match, kBothLines)) << result.out;
  const std::string event_id = match[1];
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.version, "HTTP/1.1");
  const std::pair<const char*, std::string> headers[] = {
      {"User-Agent", "logreport/0.27.0"},
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth",
       "Sentry sentry_version=7, sentry_client=logreport/0.27.0, sentry_key=pub, sentry_secret=sec"},
      {"Content-Length", std::to_string(request.body.size())},
  };
  for (const auto& [name, value] : headers) {
    EXPECT_EQ(request.header_count(name), 1u) << name;
    EXPECT_EQ(request.header(name), value) << name;
  }
  EXPECT_EQ(request.header("Transfer-Encoding"), std::nullopt);

  const std::vector<std::string_view> lines = envelope_lines(request.body);
  ASSERT_EQ(lines.size(), 3u) << request.body;
  EXPECT_TRUE(std::regex_match(
      lines[0].begin(), lines[0].end(), std::regex("\\{\"event_id\":\"" + event_id +
                           "\",\"sent_at\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z\","
                           "\"dsn\":\"http://pub:sec@127\\.0\\.0\\.1:" + std::to_string(server.port()) +
                           "/42\",\"sdk\":\\{\"name\":\"logreport\",\"version\":\"0\\.27\\.0\"\\}\\}")))
      << lines[0];
  EXPECT_EQ(lines[1], "{\"type\":\"event\",\"length\":" + std::to_string(lines[2].size()) + "}");

  const std::string_view document = lines[2];
  EXPECT_EQ(raw_message(document), escaped);
  EXPECT_NE(document.find(",\"user\":{},\"modules\":{"), std::string::npos) << document;
  const ordered_json event = ordered_json::parse(document);
  std::vector<std::string> keys;
  for (const auto& item : event.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"contexts", "environment", "event_id", "level", "message", "platform",
                                            "release", "sdk", "server_name", "tags", "user", "modules",
                                            "timestamp"}));
  EXPECT_EQ(event["message"], decoded);
  EXPECT_EQ(event["event_id"], event_id);
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["release"], "1.2.3-e2e");
  EXPECT_EQ(event["tags"], ordered_json({{"team", "payments"}}));
  EXPECT_EQ(event["user"], ordered_json::object());
  EXPECT_EQ(event["sdk"]["name"], "logreport");
  EXPECT_EQ(event["sdk"]["version"], "0.27.0");
  EXPECT_TRUE(event["timestamp"].get<std::string>().ends_with("Z")) << event["timestamp"];
}

// An empty log becomes the usage-error exception with one frame: the capture
// call in main, with the lines around it from the command's source file.
TEST_F(EndToEnd, EmptyLogSendsTheUsageErrorWithOneSourceFrame) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_TRUE(delivered(run({{kBinary, write_log("", "empty.log")}, environment_for(server.dsn())})));

  const std::string source_path = std::string(LOGREPORT_SOURCE_DIR) + "/command/main.cc";
  // The file's bytes between line feeds: after a final line feed comes one
  // more, empty, line, which a capture near the end shows in its context.
  std::vector<std::string> source;
  {
    const std::string text = read_file(source_path);
    for (std::size_t start = 0;;) {
      const std::size_t end = text.find('\n', start);
      source.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  int lineno = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i].find("report::capture_message(") != std::string::npos) {
      ASSERT_EQ(lineno, 0) << "two capture calls in " << source_path;
      lineno = static_cast<int>(i) + 1;
    }
  }
  ASSERT_GT(lineno, 0);
  const auto line = [&](int number) { return source.at(static_cast<std::size_t>(number - 1)); };

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::string_view> lines = envelope_lines(requests[0].body);
  ASSERT_EQ(lines.size(), 3u);
  const nlohmann::json event = nlohmann::json::parse(lines[2]);
  EXPECT_FALSE(event.contains("message"));
  ASSERT_TRUE(event.contains("exception")) << lines[2];
  ASSERT_EQ(event["exception"].size(), 1u) << event["exception"].dump();
  const nlohmann::json& exception = event["exception"][0];
  EXPECT_EQ(exception["type"], "report::UsageError");
  EXPECT_EQ(exception["value"], "capture_message called with empty message");
  EXPECT_FALSE(exception.contains("mechanism"));
  ASSERT_EQ(exception["stacktrace"]["frames"].size(), 1u) << exception.dump(1);
  const nlohmann::json& frame = exception["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["function"], "main");
  EXPECT_EQ(frame["module"], "main");
  EXPECT_EQ(frame["abs_path"], source_path);
  EXPECT_EQ(frame["lineno"], lineno);
  EXPECT_EQ(frame["in_app"], true);
  EXPECT_EQ(frame["context_line"], line(lineno));
  nlohmann::json pre = nlohmann::json::array(), post = nlohmann::json::array();
  for (int n = std::max(1, lineno - 5); n < lineno; ++n) pre.push_back(line(n));
  for (int n = lineno + 1; n <= std::min<int>(static_cast<int>(source.size()), lineno + 5); ++n) {
    post.push_back(line(n));
  }
  EXPECT_EQ(frame["pre_context"], pre);
  EXPECT_EQ(frame["post_context"], post);
}

// Linux allows host names of 64 bytes, the longest there is; the event names
// the host in full. The run gets a host name of its own in a new UTS
// namespace, which needs the right to make one.
TEST_F(EndToEnd, LongestHostNameIsTheServerName) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string log = write_log("line\n");
  const std::string host(64, 'h');
  const std::string rename_then_run =
      "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])";
  const Outcome result = run({.argv = {"unshare", "--uts", "/usr/bin/python3", "-c", rename_then_run, host,
                                       kBinary, log},
                              .env = environment_for(server.dsn()),
                              .program = "/usr/bin/unshare"});
  if (result.status != 0 && server.requests().empty()) {
    GTEST_SKIP() << "no UTS namespace here: " << result.err;
  }
  EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out << result.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::string_view> lines = envelope_lines(requests[0].body);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[2]).value("server_name", "<none>"), host);
}

// The log's text is the one large buffer: the envelope's message is escaped
// on its way to the socket, so a log goes through under an address-space
// limit that leaves little more than its own size, whatever it holds. (A
// UTF-8 log once reserved six times its size and was dropped without a word.)
TEST_F(EndToEnd, LogIsDeliveredWholeWithMemoryForLittleMoreThanItsText) {
#if defined(LOGREPORT_SANITIZED)
  GTEST_SKIP() << "a sanitizer runtime reserves far more address space than any limit here";
#endif
  struct Case {
    const char* name;
    std::string line;     // repeated to fill the log
    std::string escaped;  // the line as the document writes it
    std::size_t size;
    std::size_t limit;
  };
  const Case cases[] = {
      {"UTF-8 text", "d\xC3\xA9j\xC3\xA0 vu, caf\xC3\xA9 cr\xC3\xA8me \xC3\xA9t\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\n",
       "d\xC3\xA9j\xC3\xA0 vu, caf\xC3\xA9 cr\xC3\xA8me \xC3\xA9t\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\\n", 64u << 20, 200u << 20},
      {"escapes", "<a href=\"x\">&amp;\t\x01</a>\n", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\t\\u0001\\u003c/a\\u003e\\n",
       32u << 20, 150u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string log = dir_ / "big.log";
    const std::size_t lines = c.size / c.line.size();
    write_repeated(log, c.line, lines);
    const std::string limit = "--as=" + std::to_string(c.limit);
    EXPECT_TRUE(delivered(run({.argv = {"prlimit", limit, kBinary, log},
                               .env = environment_for(server.dsn()),
                               .program = "/usr/bin/prlimit"})));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::string_view> envelope = envelope_lines(requests[0].body);
    ASSERT_EQ(envelope.size(), 3u);
    const std::string_view message = raw_message(envelope[2]);
    EXPECT_EQ(message.size(), lines * c.escaped.size());
    bool whole = message.size() == lines * c.escaped.size();
    for (std::size_t at = 0; whole && at < message.size(); at += c.escaped.size()) {
      whole = message.compare(at, c.escaped.size(), c.escaped) == 0;
    }
    EXPECT_TRUE(whole) << "the message is not the log's text";
  }
}

// With the request dump on, a huge log is dumped whole, as it went out,
// within the flush's budget: the dump holds one copy of the body and is
// written from it, masked as it goes, without another. (It once copied the
// body twice more, and with a GiB that outlasted the flush.)
TEST_F(EndToEnd, RequestDumpOfAHugeLogIsWholeWithinTheBudget) {
  // A sanitizer build escapes many times slower; a smaller log still shows
  // whether the dump costs more than its copy.
#if defined(LOGREPORT_SANITIZED)
  constexpr std::size_t kLogSize = 8u << 20;
  constexpr auto kBound = 4000ms;
#else
  constexpr std::size_t kLogSize = 96u << 20;
  constexpr auto kBound = 3000ms;
#endif
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string log = dir_ / "big.log";
  const std::string line = "2026-12-20T12:00:00Z INFO worker served the request in 12 ms\n";
  write_repeated(log, line, (kLogSize + line.size() - 1) / line.size());
  std::vector<std::string> env = environment_for(server.dsn("pub:s3cr3t"));
  env.push_back("LOGREPORT_DEBUG=httpdump=1");
  const Outcome result = run({{kBinary, log}, env});
  EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(result.elapsed, kBound);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::size_t sent = requests[0].body.size();
  EXPECT_GT(sent, kLogSize);
  EXPECT_NE(result.err.find("POST /api/1/envelope/ HTTP/1.1\r\n"), std::string::npos) << result.err.substr(0, 2000);
  std::string body = requests[0].body;
  body.replace(body.find(":s3cr3t@"), 8, ":********@");
  const std::size_t start = result.err.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_TRUE(result.err.compare(start + 4, body.size(), body) == 0) << "the dump's body is not the body sent";
  EXPECT_NE(result.err.find("\nHTTP/1.1 200 OK\r\n", start + 4 + body.size() - 1), std::string::npos);
  EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Certificates made at test time: a CA that signs a certificate for
// 127.0.0.1 and one for another host name, and a second CA that signs nothing.

struct Certificates {
  std::string ca, other_ca, good_cert, good_key, wrong_host_cert, wrong_host_key;
};

class Pki {
 public:
  static const Certificates* get() {
    static Pki pki;
    return pki.ok_ ? &pki.files_ : nullptr;
  }

 private:
  Pki() {
    const std::string d = dir_.path();
    auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    // Elliptic-curve keys: made at once, where an RSA key takes a random
    // fraction of a second.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    auto make_ca = [&](const std::string& name) {
      return sh("openssl req -x509" + key + " -nodes -days 2 -subj /CN=" + name + " -keyout " + d + "/" +
                name + ".key -out " + d + "/" + name + ".pem");
    };
    auto make_leaf = [&](const std::string& name, const std::string& san) {
      return sh("openssl req" + key + " -nodes -subj /CN=" + name + " -keyout " + d + "/" + name +
                ".key -out " + d + "/" + name + ".csr") &&
             (write_file(d + "/" + name + ".ext", "subjectAltName=" + san + "\n"), true) &&
             sh("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    };
    ok_ = make_ca("ca") && make_ca("other_ca") && make_leaf("good", "IP:127.0.0.1") &&
          make_leaf("wrong", "DNS:other.example");
    files_ = {d + "/ca.pem", d + "/other_ca.pem", d + "/good.pem", d + "/good.key", d + "/wrong.pem",
              d + "/wrong.key"};
  }
  TempDir dir_{"e2e-pki"};
  Certificates files_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// The fault matrix. Each row names what the server does (or what stands in
// for it) and what the user must see, within a bound on the wall time.

// The environment of `env` with `shim` preloaded.
std::vector<std::string> preloading(std::vector<std::string> env, const std::string& shim) {
  env.push_back("LD_PRELOAD=" + shim);
  // AddressSanitizer's runtime would refuse to start behind a preloaded library.
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  return env;
}

enum class Log { kPlain, kFifo, kUnreadable, kGrowing, kGarbage, kEmpty };
enum class Expect { kIdAndFlushed, kIdOnly, kNothing, kUnchecked };

struct Row {
  std::string fault;
  // test_server.py options; nullopt when no server runs. "{good_cert}" and
  // the like name the files of Pki.
  std::optional<std::vector<std::string>> server;
  // "{port}" is the server's port (a refused port without a server),
  // "{closed}" another refused port, "{proxy}" the port of a test proxy.
  std::string dsn;
  std::vector<std::string> env = {};
  Log log = Log::kPlain;
  Stdout stdout_kind = Stdout::kCaptured;
  Expect out = Expect::kIdAndFlushed;
  std::string err = "";
  // When not empty, stderr (the debug dump) is not matched whole, as `err`
  // is, but must hold each of these texts, in this order.
  std::vector<std::string> err_holds = {};
  int status = 0;
  int requests = -1;  // requests the server must have seen; -1: not checked
  std::chrono::milliseconds min_time = 0ms;
  std::chrono::milliseconds max_time = 2000ms;
  // Runs in a network namespace of its own with only lo up, so that a name
  // lookup cannot leave the machine; skipped with a reason where there is none.
  bool private_net = false;
  // Standard descriptors and limits.
  Stderr stderr_kind = Stderr::kCaptured;
  bool stdin_closed = false;
  // Programs that run the binary, each exec'ing the next (prlimit).
  Args prefix = {};
  // Runs as an ordinary user of its own (with root: a uid no other process
  // has), so that process limits apply to it.
  bool own_user = false;
  // With Stdout::kGiven: stdout is appended to a file that already holds
  // this many bytes.
  std::size_t stdout_file_size = 0;
  // A shim preloaded into the binary (row.env sets it up).
  std::string preload = "";
  // With Log::kEmpty: the stack trace of the exception delivered, as JSON.
  std::string stacktrace = "";
};

// A sanitizer build of the binary, or one run by an emulator, starts and
// runs slower; the bounds on the wall time allow for it.
#if defined(LOGREPORT_SANITIZED) || defined(LOGREPORT_EMULATED)
constexpr auto kSlack = 1000ms;
constexpr bool kSanitized = true;
#else
constexpr auto kSlack = 0ms;
constexpr bool kSanitized = false;
#endif
constexpr auto kBudgetFloor = 4900ms;             // the flush's 5 s budget, measured from outside
constexpr auto kBudgetCeiling = 5500ms;  // and the process gone soon after it

const std::string kPlainLog = "2024-03-05 14:07:09 INFO job started\n2024-03-05 14:07:10 WARN job slow\n";
// NUL and control bytes, DEL, stray continuation bytes, an overlong pair, a
// truncated sequence, an encoded surrogate, a value above U+10FFFF, bytes that
// never occur in UTF-8, then valid two-, four- and three-byte characters.
const std::string kBinaryLog =
    "\x00\x01\x1b\x7f|\x80\xbf|\xc0\xaf|\xc3" "A|\xed\xa0\x80|\xf4\x90\x80\x80|\xf8\xff\xfe|"
    "\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa9\"\\\x08\x0c"s;
const std::string kBinaryEscaped =
    "\\u0000\\u0001\\u001b\x7f|\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffdA|\\ufffd\\ufffd\\ufffd|"
    "\\ufffd\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\xc3\xa9\xf0\x9f\x98\x80\\u2029\\\"\\\\\\u0008\\u000c\\n";

// --- Standard descriptors and process limits ---

// The uid of the rows that run as an ordinary user of their own: one no
// account has, and below 65,536, so that a user namespace that maps only
// those (the emulated test run's) holds it too.
constexpr uid_t kOwnUid = 61'987;

// A server that keeps the one exchange going past the flush's budget; with
// `prefix` (a process limit) the run is an ordinary user's of its own.
Row outlasting_the_budget(std::string fault, Args server, Args prefix = {}) {
  const bool limited = !prefix.empty();
  return Row{.fault = std::move(fault),
             .server = std::move(server),
             .dsn = "http://pub@127.0.0.1:{port}/1",
             .out = Expect::kIdOnly,
             .err = kFlushFailed,
             .requests = 1,
             .min_time = kBudgetFloor,
             .max_time = kBudgetCeiling,
             .prefix = std::move(prefix),
             .own_user = limited};
}

// Closed standard descriptors, a file-size limit on stdout and a process
// limit that leaves no thread for the sender. The servers answer at once,
// so every request they record is checked whole: one envelope, and nothing
// of the command's output after it on the connection.
std::vector<Row> descriptor_and_limit_rows() {
  const std::string http = "http://pub@127.0.0.1:{port}/1";
  const std::string dump = "LOGREPORT_DEBUG=httpdump=1";
  const Args three_descriptors = {"/usr/bin/prlimit", "--nofile=3"};
  // stdout and stderr closed (stdin too, with `all`), the dump on: all the
  // output there is, and none of it may reach the server.
  const auto outputs_closed = [&](std::string fault, Args prefix, bool all, int status, int requests) {
    return Row{.fault = std::move(fault),
               .server = Args{},
               .dsn = http,
               .env = {dump},
               .stdout_kind = Stdout::kClosed,
               .out = Expect::kUnchecked,
               .status = status,
               .requests = requests,
               .stderr_kind = Stderr::kClosed,
               .stdin_closed = all,
               .prefix = std::move(prefix)};
  };
  // No thread for the sender, and a server that keeps the one exchange
  // going past the flush's budget.
  const auto without_a_thread_past_the_budget = [](std::string fault, Args server) {
    return outlasting_the_budget(std::move(fault), std::move(server), {"/usr/bin/prlimit", "--nproc=1"});
  };
  std::vector<Row> rows = {
      // No descriptor is left for the log file once 0-2 are open; before,
      // the socket became stderr and the dump went to the server.
      outputs_closed("stdout and stderr closed, 3 descriptors at most, dump on", three_descriptors, false, 1, 0),
      {.fault = "stdin and stdout closed, 3 descriptors at most",
       .server = Args{},
       .dsn = http,
       .stdout_kind = Stdout::kClosed,
       .out = Expect::kUnchecked,
       .err = "Error opening file: open {log}: too many open files\n",
       .status = 1,
       .requests = 0,
       .stdin_closed = true,
       .prefix = three_descriptors},
      // Descriptors enough for the run (libcurl 8 needs six where 7.88 needed
      // five: at five it makes no connection).
      outputs_closed("stdout and stderr closed, 16 descriptors at most, dump on", {"/usr/bin/prlimit", "--nofile=16"},
                     false, 0, 1),
      outputs_closed("stdin, stdout and stderr closed, dump on", {}, true, 0, 1),
      {.fault = "stdout appended to a file at its size limit (ulimit -f 1)",
       .server = Args{},
       .dsn = http,
       .stdout_kind = Stdout::kGiven,
       .out = Expect::kUnchecked,
       .requests = 1,
       .prefix = {"/usr/bin/prlimit", "--fsize=1024"},
       .stdout_file_size = 1024},
      // The sender's thread cannot be created: the flush sends the event.
      {.fault = "no thread to be had (prlimit --nproc=1, ordinary user)",
       .server = Args{},
       .dsn = http,
       .requests = 1,
       .prefix = {"/usr/bin/prlimit", "--nproc=1"},
       .own_user = true},
      without_a_thread_past_the_budget("no thread to be had, server never answers", {"--hang"}),
  };
  // libcurl may end a transfer for its time limit a little before the
  // limit it was given: how the exchange ended decides, never the clock.
  // With no sender thread the flush sends by itself; the row runs a few
  // times, as the early end comes in about every other run.
  for (int run = 1; run <= 4; ++run) {
    rows.push_back(without_a_thread_past_the_budget(
        "no thread to be had, a body dripping past the budget, run " + std::to_string(run),
        {"--body-size", "1000", "--drip-bytes", "1", "--drip-interval-ms", "100"}));
  }
#if defined(LOGREPORT_SANITIZED)
  // A sanitizer runtime needs descriptors of its own: under these limits it
  // hangs at start-up or reports errors that are not there.
  std::erase_if(rows, [](const Row& row) {
    return std::ranges::any_of(row.prefix, [](const std::string& arg) { return arg.starts_with("--nofile="); });
  });
#endif
#if defined(LOGREPORT_EMULATED)
  // The emulator starts threads of its own before the program runs: under a
  // process limit of one it cannot start at all.
  std::erase_if(rows, [](const Row& row) {
    return std::ranges::any_of(row.prefix, [](const std::string& arg) { return arg.starts_with("--nproc="); });
  });
#endif
  return rows;
}

// --- end of standard descriptors and process limits ---

std::vector<Row> fault_rows() {
  const std::string http = "http://pub@127.0.0.1:{port}/1";
  const std::string https = "https://pub@127.0.0.1:{port}/1";
  const auto tls = [](const char* cert, const char* key) {
    return std::vector<std::string>{"--tls-cert", cert, "--tls-key", key};
  };
  std::vector<Row> rows = {
      {.fault = "connection refused", .server = std::nullopt, .dsn = http},
      {.fault = "host name does not resolve",
       .server = std::nullopt,
       .dsn = "http://pub@nonexistent.invalid/1",
       .private_net = true},
      outlasting_the_budget("server accepts and never answers", {"--hang"}),
      // The child that reads the debug info hangs (a preloaded shim), and so
      // does the server: the child's one second and the flush's five, no
      // more, and main's frame by its name alone.
      {.fault = "empty log, the debug-info child hangs, server never answers",
       .server = Args{"--hang"},
       .dsn = http,
       .env = {"LOGREPORT_SHIM_CHILD=hang"},
       .log = Log::kEmpty,
       .out = Expect::kIdOnly,
       .err = kFlushFailed,
       .requests = 1,
       .min_time = kBudgetFloor,
       .max_time = 6300ms,
       .preload = LOGREPORT_PROCESS_SHIM,
       .stacktrace = R"({"frames":[{"function":"main","module":"main","filename":"unknown","in_app":true}]})"},
      {.fault = "headers, then a 20-byte body dripped over 2 s",
       .server = Args{"--body-size", "20", "--drip-bytes", "1", "--drip-interval-ms", "100"},
       .dsn = http,
       .requests = 1,
       .min_time = 1800ms,
       .max_time = 3500ms},

      {.fault = "connection reset in the middle of the body",
       .server = Args{"--body-size", "100000", "--reset-after", "1000"},
       .dsn = http,
       .requests = 1},
      {.fault = "connection closed without an answer", .server = Args{"--drop"}, .dsn = http, .requests = 1},
      {.fault = "20 MB response body", .server = Args{"--body-size", "20000000"}, .dsn = http, .requests = 1},
      {.fault = "500, not retried", .server = Args{"--status", "500"}, .dsn = http, .requests = 1},
      {.fault = "429 without Retry-After", .server = Args{"--status", "429"}, .dsn = http, .requests = 1},
      {.fault = "redirect loop (307 forever)",
       .server = Args{"--redirect", "307", "--redirect-count", "0"},
       .dsn = http,
       .requests = 11},
      // The transport's reading of the body: the 16,384th byte ends it.
      {.fault = "body declared long, 16,384 bytes sent, then a stall",
       .server = Args{"--body-size", "1000000", "--stall-after", "16384"},
       .dsn = http,
       .requests = 1},
      {.fault = "TLS, trusted certificate (control)",
       .server = tls("{good_cert}", "{good_key}"),
       .dsn = https,
       .env = {"SSL_CERT_FILE={ca}"},
       .requests = 1},
      {.fault = "TLS, certificate from an untrusted CA",
       .server = tls("{good_cert}", "{good_key}"),
       .dsn = https,
       .env = {"SSL_CERT_FILE={other_ca}"},
       .requests = 0},
      {.fault = "TLS, certificate for another host name",
       .server = tls("{wrong_host_cert}", "{wrong_host_key}"),
       .dsn = https,
       .env = {"SSL_CERT_FILE={ca}"},
       .requests = 0},
      {.fault = "http through a working proxy (control)",
       .server = Args{},
       .dsn = "http://pub@inbox.test:{port}/1",
       .env = {"HTTP_PROXY=http://127.0.0.1:{proxy}"},
       .requests = 1},
      {.fault = "HTTP_PROXY refuses connections",
       .server = Args{},
       .dsn = "http://pub@inbox.test:{port}/1",
       .env = {"HTTP_PROXY=http://127.0.0.1:{closed}"},
       .requests = 0},
      {.fault = "CGI process with HTTP_PROXY set, loopback address",
       .server = Args{},
       .dsn = http,
       .env = {"HTTP_PROXY=http://127.0.0.1:{closed}", "REQUEST_METHOD=GET"},
       .requests = 0},
      {.fault = "libcurl's own proxy variables on a refused port",
       .server = Args{},
       .dsn = http,
       .env = {"ALL_PROXY=http://127.0.0.1:{closed}", "all_proxy=http://127.0.0.1:{closed}"},
       .requests = 1},
      {.fault = "HTTPS_PROXY refuses connections",
       .server = std::nullopt,
       .dsn = "https://pub@inbox.test/1",
       .env = {"HTTPS_PROXY=http://127.0.0.1:{closed}"}},
      {.fault = "stdout closed (>&-)",
       .server = Args{},
       .dsn = http,
       .stdout_kind = Stdout::kClosed,
       .out = Expect::kUnchecked,
       .requests = 1},
      {.fault = "stdout on /dev/full",
       .server = Args{},
       .dsn = http,
       .stdout_kind = Stdout::kDevFull,
       .out = Expect::kUnchecked,
       .requests = 1},
      {.fault = "log file is a FIFO fed by a writer", .server = Args{}, .dsn = http, .log = Log::kFifo, .requests = 1},
      {.fault = "log file without read permission",
       .server = Args{},
       .dsn = http,
       .log = Log::kUnreadable,
       .out = Expect::kNothing,
       .err = "Error opening file: open {log}: permission denied\n",
       .status = 1,
       .requests = 0},
      {.fault = "log file growing while it is read", .server = Args{}, .dsn = http, .log = Log::kGrowing, .requests = 1},
      {.fault = "log file with NUL bytes and binary garbage",
       .server = Args{},
       .dsn = http,
       .log = Log::kGarbage,
       .requests = 1},
  };
  // How the exchange ended decides, never the clock: a few runs, as
  // libcurl may end a transfer a little before the limit it was given.
  // (The same without a sender thread: descriptor_and_limit_rows.)
  for (int run = 1; run <= 3; ++run) {
    rows.push_back(outlasting_the_budget("headers, then a body dripping past the budget, run " + std::to_string(run),
                                         {"--body-size", "1000", "--drip-bytes", "1", "--drip-interval-ms", "100"}));
  }
  for (const char* retry_after : {"120", "", "-5", "Wed, 21 Oct 2015 07:28:00 GMT", "soon"}) {
    rows.push_back({.fault = "429, Retry-After: \"" + std::string(retry_after) + "\"",
                    .server = Args{"--status", "429", "--header", std::string("Retry-After: ") + retry_after},
                    .dsn = http,
                    .requests = 1});
  }
  // The transport's bound on header and trailer lines: past it the exchange
  // ends, and the status received stands.
  rows.push_back({.fault = "200, 5-byte chunked body, then trailer lines without end",
                  .server = Args{"--chunked", "--body", "hello", "--endless-trailers"},
                  .dsn = http,
                  .requests = 1});
  // One header line past the client's bound (99 KiB), or past libcurl's own
  // line buffer (101 KiB), which fails its transfer before the client sees
  // the line: either way the status and the lines before stand, and the
  // dump shows what arrived.
  for (const int kib : {99, 101}) {
    rows.push_back({.fault = "429, then one header line of " + std::to_string(kib) + " KiB, dump on",
                    .server = Args{"--status", "429", "--header", "Retry-After: 60", "--header",
                                   "X-Long: " + std::string(kib * 1024, 'l')},
                    .dsn = http,
                    .env = {"LOGREPORT_DEBUG=httpdump=1"},
                    .err_holds = {"\nHTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\n",
                                  "[the rest of the header lines not shown]\n"},
                    .requests = 1});
  }
  std::ranges::move(descriptor_and_limit_rows(), std::back_inserter(rows));
  return rows;
}

std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Feeds `text` into the FIFO once the binary has opened it for reading, in
// a few pieces, then closes it. Gives up at the deadline.
void feed_fifo(const std::string& path, const std::string& text) {
  const auto deadline = Clock::now() + 10s;
  int fd = -1;
  while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);  // no reader yet
  }
  if (fd < 0) return;
  fcntl(fd, F_SETFL, 0);
  for (std::size_t at = 0; at < text.size(); at += 7) {
    if (write(fd, text.data() + at, std::min<std::size_t>(7, text.size() - at)) < 0) break;
    std::this_thread::sleep_for(1ms);
  }
  close(fd);
}

struct RowResult {
  std::string fault;
  std::chrono::milliseconds elapsed;
};

// `shared` is the server of every row that wants the default answer: each
// such row sends to a project of its own (`project`) and reads back only
// what came for it.
void run_row(const Row& row, int project, const TestServer& shared, const Certificates* pki,
             const std::string& nobody_program, std::vector<RowResult>& measured, std::mutex& mutex) {
  SCOPED_TRACE(row.fault);
  if (row.private_net) {
    static const std::string missing = namespaces_missing({"--net"});
    if (!missing.empty()) {
      std::lock_guard lock(mutex);
      std::cout << "[ skipped  ] " << row.fault << ": " << missing << "\n";
      return;
    }
  }
  TempDir dir("e2e");
  std::vector<std::pair<std::string, std::string>> values;
  if (pki != nullptr) {
    values = {{"{good_cert}", pki->good_cert}, {"{good_key}", pki->good_key},
              {"{wrong_host_cert}", pki->wrong_host_cert}, {"{wrong_host_key}", pki->wrong_host_key},
              {"{other_ca}", pki->other_ca}, {"{ca}", pki->ca}};
  }
  std::unique_ptr<TestServer> own_server;
  const TestServer* server = nullptr;
  const bool shares = row.server && row.server->empty();
  if (shares) {
    server = &shared;
  } else if (row.server) {
    std::vector<std::string> args;
    for (const std::string& arg : *row.server) args.push_back(substitute(arg, values));
    own_server = std::make_unique<TestServer>(args);
    ASSERT_TRUE(own_server->ok()) << own_server->error();
    server = own_server.get();
  }
  std::unique_ptr<TestServer> proxy;
  if (row.env.size() == 1 && row.env[0].find("{proxy}") != std::string::npos) {
    proxy = std::make_unique<TestServer>(std::vector<std::string>{}, "test_proxy.py");
    ASSERT_TRUE(proxy->ok()) << proxy->error();
    values.push_back({"{proxy}", std::to_string(proxy->port())});
  }
  const LoopbackPort refused(/*listening=*/false), other_refused(/*listening=*/false);
  values.push_back({"{port}", std::to_string(server ? server->port() : refused.port())});
  values.push_back({"{closed}", std::to_string(other_refused.port())});

  const std::string log = dir / "app.log";
  values.push_back({"{log}", log});
  std::string sent_text = kPlainLog;  // what the message must carry
  std::thread writer;
  std::atomic<bool> stop_growing{false};
  bool as_nobody = false;
  std::string program = kBinary;
  switch (row.log) {
    case Log::kPlain: write_file(log, kPlainLog); break;
    case Log::kEmpty: write_file(log, ""); break;
    case Log::kGarbage: write_file(log, kBinaryLog); break;
    case Log::kFifo:
      ASSERT_EQ(mkfifo(log.c_str(), 0600), 0) << std::strerror(errno);
      writer = std::thread(feed_fifo, log, kPlainLog);
      break;
    case Log::kUnreadable:
      write_file(log, kPlainLog);
      ASSERT_EQ(chmod(log.c_str(), 0), 0);
      // Root opens anything: drop to nobody in the child, who must still
      // reach the file through its directory, and the program too.
      if (geteuid() == 0) {
        as_nobody = true;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        program = nobody_program;
      }
      break;
    case Log::kGrowing:
      write_file(log, kPlainLog);
      writer = std::thread([&] {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        for (int i = 0; i < 20000 && !stop_growing; ++i) out << "appended line " << i << '\n' << std::flush;
      });
      break;
  }

  std::vector<std::string> env = base_environment();
  if (!row.preload.empty()) env = preloading(env, row.preload);
  std::string dsn = substitute(row.dsn, values);
  if (shares) dsn.replace(dsn.rfind('/') + 1, std::string::npos, std::to_string(project));
  env.push_back("SENTRY_DSN=" + dsn);
  for (const std::string& entry : row.env) env.push_back(substitute(entry, values));
  Args prefix = row.prefix;
  if (row.own_user && geteuid() == 0) {
    // Root is above process limits. The uid is set before the limit, so
    // that no process the uid might have elsewhere stops the exec.
    prefix.insert(prefix.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOwnUid),
                                   "--regid=" + std::to_string(kOwnUid), "--clear-groups"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    program = nobody_program;
  }
  // Each program execs the next; the first one's path is run.
  Args programs = prefix;
  programs.insert(programs.end(), {program, log});
  Args argv = {kBinary, log};  // element 0 as invoked; `program` is the path run
  if (!prefix.empty()) argv = programs;
  if (row.private_net) argv = in_namespaces({"--net"}, "", programs);
  if (!prefix.empty() || row.private_net) program = argv[0];
  int stdout_file = -1;
  if (row.stdout_kind == Stdout::kGiven) {
    const std::string path = dir / "stdout.txt";
    write_file(path, std::string(row.stdout_file_size, '.'));
    stdout_file = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(stdout_file, 0) << std::strerror(errno);
  }
  const Outcome result = run({.argv = argv,
                              .env = env,
                              .stdout_kind = row.stdout_kind,
                              .stderr_kind = row.stderr_kind,
                              .given_stdout = stdout_file,
                              .stdin_closed = row.stdin_closed,
                              .as_nobody = as_nobody,
                              .program = program.c_str()});
  if (stdout_file >= 0) {
    // Not a byte past the file-size limit, which the file has reached.
    EXPECT_EQ(lseek(stdout_file, 0, SEEK_END), static_cast<off_t>(row.stdout_file_size));
    close(stdout_file);
  }
  stop_growing = true;
  if (writer.joinable()) writer.join();
  {
    std::lock_guard lock(mutex);
    measured.push_back({row.fault, result.elapsed});
  }

  EXPECT_EQ(result.status, row.status);
  if (row.err_holds.empty()) {
    EXPECT_EQ(result.err, substitute(row.err, values));
  } else {
    std::size_t at = 0;
    for (const std::string& text : row.err_holds) {
      at = result.err.find(text, at);
      ASSERT_NE(at, std::string::npos) << "stderr lacks " << text << ":\n" << result.err.substr(0, 2000);
    }
  }
  switch (row.out) {
    case Expect::kIdAndFlushed: EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out; break;
    case Expect::kIdOnly: EXPECT_TRUE(std::regex_match(result.out, kIdLine)) << result.out; break;
    case Expect::kNothing: EXPECT_EQ(result.out, ""); break;
    case Expect::kUnchecked: break;
  }
  EXPECT_GE(result.elapsed, row.min_time);
  EXPECT_LE(result.elapsed, row.max_time + kSlack);
  if (!server) return;
  std::vector<test_support::RecordedRequest> requests = server->requests();
  if (shares) {
    std::erase_if(requests, [&](const test_support::RecordedRequest& request) {
      return request.path != "/api/" + std::to_string(project) + "/envelope/";
    });
  }
  if (row.requests >= 0) {
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(row.requests));
  }
  if (proxy) {
    EXPECT_EQ(proxy->request_count(), 1u) << "the request did not pass through the proxy";
  }
  if (requests.empty() || row.out == Expect::kNothing) return;

  const std::vector<std::string_view> lines = envelope_lines(requests[0].body);
  ASSERT_EQ(lines.size(), 3u) << requests[0].body;
  if (row.log == Log::kEmpty) {
    const nlohmann::json event = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(event.value("/exception/0/stacktrace"_json_pointer, nlohmann::json()),
              nlohmann::json::parse(row.stacktrace));
  } else if (row.log == Log::kGarbage) {
    EXPECT_EQ(raw_message(lines[2]), kBinaryEscaped);
  } else if (row.log == Log::kGrowing) {
    // Reading stops at whatever end of file it meets; what was sent is the
    // start of the file with a line feed after its last byte.
    const std::string message = nlohmann::json::parse(lines[2])["message"];
    const std::string final_text = read_file(log);
    EXPECT_TRUE(message.starts_with(kPlainLog)) << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with("\n"));
    EXPECT_TRUE(final_text.starts_with(message.substr(0, message.size() - 1)));
  } else {
    EXPECT_EQ(nlohmann::json::parse(lines[2])["message"], sent_text);
  }
}

// How many busy processes this test may run at once: the processors it may
// run on, shared with the other tests of a parallel ctest
// (CTEST_PARALLEL_LEVEL, when set), and half of that under an emulator,
// whose runs take many times their native processor time.
std::ptrdiff_t processor_share() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::ptrdiff_t share = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (const char* level = std::getenv("CTEST_PARALLEL_LEVEL"); level != nullptr && std::atoi(level) > 0) {
    share /= std::atoi(level);
  }
#if defined(LOGREPORT_EMULATED)
  share /= 2;
#endif
  return std::max<std::ptrdiff_t>(share, 1);
}

TEST_F(EndToEnd, FaultMatrix) {
  const Certificates* pki = Pki::get();
  ASSERT_NE(pki, nullptr) << "openssl could not make the test certificates";
  const std::vector<Row> rows = fault_rows();
  // The row that runs as nobody needs a program nobody can reach, and the
  // build tree may lie in a directory only its owner can enter. Copied
  // before the rows start: a child forked while the copy is still open for
  // writing would make its exec fail ("text file busy").
  std::string nobody_program = kBinary;
  if (geteuid() == 0) {
    nobody_program = dir_ / "logreport";
    std::filesystem::copy_file(kBinary, nobody_program);
    ASSERT_EQ(chmod(nobody_program.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  std::vector<RowResult> measured;
  std::mutex mutex;
  // The rows that wait out a clock (the flush's budget, a dripping body)
  // are idle most of that time: each starts at once on a thread of its own,
  // so that together they cost their longest. The others work while they
  // run, each row's peer, binary and checks a few processors' worth, so
  // they take turns in a pool sized to this test's share of the processors
  // (those it may run on, divided by ctest's CTEST_PARALLEL_LEVEL when
  // that is set): the bounds on the wall time must hold however many other
  // tests ctest runs beside this one.
  std::vector<const Row*> waiting, working;
  for (const Row& row : rows) (row.min_time > 0ms ? waiting : working).push_back(&row);
  std::counting_semaphore<64> slots(std::clamp<std::ptrdiff_t>(processor_share(), 1, 64));
  std::vector<std::thread> threads;
  TestServer shared;
  ASSERT_TRUE(shared.ok()) << shared.error();
  const auto project = [&](const Row* row) { return static_cast<int>(row - rows.data()) + 1; };
  for (const Row* row : waiting) {
    threads.emplace_back([&, row] { run_row(*row, project(row), shared, pki, nobody_program, measured, mutex); });
  }
  for (const Row* row : working) {
    slots.acquire();
    threads.emplace_back([&, row] {
      run_row(*row, project(row), shared, pki, nobody_program, measured, mutex);
      slots.release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const RowResult& r : measured) std::cout << "[ measured ] " << r.fault << ": " << r.elapsed.count() << " ms\n";
}

// ---------------------------------------------------------------------------
// The DSN's secret key never reaches the user's screen, whatever happens.

TEST_F(EndToEnd, SecretKeyNeverPrinted) {
  constexpr const char* kSecret = "s3cr3tK3y";
  TestServer ok_server;
  TestServer failing_server({"--status", "500", "--header", "X-Echo: s3cr3tK3y"});
  TestServer hanging_server({"--hang"});
  ASSERT_TRUE(ok_server.ok() && failing_server.ok() && hanging_server.ok());
  const LoopbackPort refused(/*listening=*/false);
  const std::string log = write_log("user=admin password=hunter2\n");
  const auto dsn_for = [&](int port) {
    return "http://pub:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(port) + "/1";
  };
  const std::string debug = "LOGREPORT_DEBUG=httpdump=1,httptrace=1";
  struct Case {
    const char* what;
    std::string dsn;
    bool debug;
    int status;
  };
  const std::vector<Case> cases = {
      {"delivered", dsn_for(ok_server.port()), false, 0},
      {"delivered, debug output on", dsn_for(ok_server.port()), true, 0},
      {"500", dsn_for(failing_server.port()), false, 0},
      {"500, debug output on", dsn_for(failing_server.port()), true, 0},
      {"refused, debug output on", dsn_for(refused.port()), true, 0},
      {"invalid url", "https://pub:s3cr3tK3y@host:port99/1", false, 1},
      {"invalid url, debug output on", "https://pub:s3cr3tK3y@ho st:99/1", true, 1},
      {"invalid url, \"/\" in the secret", "http://pub:Se/s3cr3tK3y@host:x/1", false, 1},
      {"invalid url, \"#\" in the secret", "http://pub:s3cr3tK3y#@host/1", false, 1},
      {"invalid scheme", "ftp://pub:s3cr3tK3y@h/1", false, 1},
      {"missing project", "https://pub:s3cr3tK3y@h/", false, 1},
      {"missing public key", "https://:s3cr3tK3y@h/1", false, 1},
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> env = environment_for(cases[i].dsn);
      if (cases[i].debug) env.push_back(debug);
      outcomes[i] = run({{kBinary, log}, env});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Outcome& result = outcomes[i];
    EXPECT_EQ(result.status, cases[i].status) << result.err;
    EXPECT_EQ(result.out.find(kSecret), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kSecret), std::string::npos) << result.err;
    if (cases[i].status == 1) {
      EXPECT_TRUE(result.err.starts_with("Error initializing Sentry: [Sentry] DsnParseError: ")) << result.err;
    }
  }
  // The debug runs that got a response did dump it, so the check above read
  // the request's X-Sentry-Auth header and the response's echo of the
  // secret, not an empty stream.
  for (std::size_t i : {1u, 3u}) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_NE(outcomes[i].err.find("POST /api/1/envelope/"), std::string::npos) << outcomes[i].err;
    EXPECT_NE(outcomes[i].err.find("X-Sentry-Auth: "), std::string::npos) << outcomes[i].err;
  }
  EXPECT_NE(outcomes[3].err.find("\nX-Echo: "), std::string::npos) << "no response dump: " << outcomes[3].err;
  // The secret did travel where the protocol puts it.
  const auto delivered = ok_server.requests();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[0].header("X-Sentry-Auth")->find(kSecret), std::string::npos);

  // A server that hangs: the run whose flush runs out, in this process with
  // a short budget (the binary's 5 s are the fault matrix's).
  SCOPED_TRACE("server hangs, debug output on");
  std::vector<std::string> env = environment_for(dsn_for(hanging_server.port()));
  env.push_back(debug);
  const test_support::InProcess hung = test_support::run_command({.arguments = {kBinary, log}, .environment = env, .budget = 300ms});
  EXPECT_EQ(hung.status, 0);
  EXPECT_EQ(hung.out.find(kSecret), std::string::npos) << hung.out;
  EXPECT_EQ(hung.err, kFlushFailed);
}

// ---------------------------------------------------------------------------
// The empty-log event from the outside: where its source lines come from,
// and how much stack it needs.

// The one request's exception, or null when there is none. With a
// project, only the requests that came for it count.
nlohmann::json only_exception(const TestServer& server, const std::string& project = "") {
  std::vector<test_support::RecordedRequest> requests = server.requests();
  if (!project.empty()) {
    std::erase_if(requests, [&](const test_support::RecordedRequest& request) {
      return request.path != "/api/" + project + "/envelope/";
    });
  }
  if (requests.size() != 1) return nullptr;
  const std::vector<std::string_view> lines = envelope_lines(requests[0].body);
  if (lines.size() != 3) return nullptr;
  const nlohmann::json event = nlohmann::json::parse(lines[2], nullptr, false);
  const nlohmann::json::json_pointer pointer("/exception/0");
  return event.contains(pointer) ? event[pointer] : nullptr;
}

// The first frame of the one request's exception, or null when there is none.
nlohmann::json only_frame(const TestServer& server) {
  const nlohmann::json exception = only_exception(server);
  const nlohmann::json::json_pointer pointer("/stacktrace/frames/0");
  return exception.is_object() && exception.contains(pointer) ? exception[pointer] : nullptr;
}

// An installed binary does not find the source path its build recorded and
// searches the working directory. There it must read regular files of a
// bounded size only: a FIFO blocks a read forever, a link to /dev/zero fills
// memory. The runs take place in a mount namespace in which the recorded
// source directory is an empty tmpfs.
TEST_F(EndToEnd, NearbySourceSearchReadsOnlyRegularFiles) {
  const std::string missing = namespaces_missing({"--mount"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string source_dir = std::string(LOGREPORT_SOURCE_DIR) + "/command";
  const std::string source = read_file(source_dir + "/main.cc");
  ASSERT_FALSE(source.empty());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path, "fifo", "zero", "huge" or "copy"
    bool context;
  };
  const Case cases[] = {
      {"a FIFO main.cc", {{"main.cc", "fifo"}}, false},
      {"command/main.cc a link to /dev/zero", {{"command/main.cc", "zero"}}, false},
      {"command/main.cc above the size bound", {{"command/main.cc", "huge"}}, false},
      {"command/main.cc a FIFO, main.cc a copy", {{"command/main.cc", "fifo"}, {"main.cc", "copy"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir("e2e");
    std::filesystem::create_directory(dir / "command");
    for (const auto& [name, kind] : c.files) {
      const std::string path = dir / name;
      if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      }
      if (kind == "zero") std::filesystem::create_symlink("/dev/zero", path);
      if (kind == "copy" || kind == "huge") write_file(path, source);
      if (kind == "huge") std::filesystem::resize_file(path, report::SourceContext::kMaxSourceBytes + 1);
    }
    const std::string log = dir / "empty.log";
    write_file(log, "");
    Args argv = {kBinary, log};
#if !defined(LOGREPORT_SANITIZED)
    // Should the link be read after all, the run ends for want of memory
    // instead of taking the machine's.
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=1073741824"});
#endif
    const std::string hide_source = "mount -t tmpfs tmpfs " + shell_quoted(source_dir) + " && cd " +
                                    shell_quoted(dir.path());
    const Outcome result = run({.argv = in_namespaces({"--mount"}, hide_source, argv),
                                .env = environment_for(server.dsn()),
                                .program = "/usr/bin/unshare",
                                .limit = 10s});
    EXPECT_TRUE(delivered(result));
    EXPECT_LE(result.elapsed, 2000ms + kSlack);
    const nlohmann::json frame = only_frame(server);
    ASSERT_TRUE(frame.is_object()) << "no frame was delivered";
    EXPECT_EQ(frame["abs_path"], source_dir + "/main.cc");
    EXPECT_EQ(frame.contains("context_line") && frame.contains("pre_context"), c.context) << frame.dump();
  }
}

// Recording and resolving the stack, reading the source and sending all fit
// in a small stack; the sender's thread gets a stack of that size too.
TEST_F(EndToEnd, EmptyLogRunsInA64KiBStack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime dies under a stack limit this small (at 256 KiB too, any log)";
#endif
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_TRUE(delivered(run({.argv = {"prlimit", "--stack=65536", kBinary, write_log("", "empty.log")},
                             .env = environment_for(server.dsn()),
                             .program = "/usr/bin/prlimit"})));
  const nlohmann::json frame = only_frame(server);
  ASSERT_TRUE(frame.is_object()) << "no frame was delivered";
  EXPECT_TRUE(frame.contains("context_line")) << frame.dump();
}

// Speed comes from the escaper, not from threads: a log far larger than any
// part a count or a read-ahead would split off goes out whole, and the run
// starts one thread, the sender's.
TEST_F(EndToEnd, AHugeLogGoesOutWithTheSenderAsTheOnlyOtherThread) {
#if defined(LOGREPORT_SANITIZED)
  GTEST_SKIP() << "a sanitizer runtime starts threads of its own and clashes with a preloaded pthread_create";
#endif
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string line = "2026-12-20 caf\xC3\xA9 <b>\"\xE6\x97\xA5\xE6\x9C\xAC\" \xF0\x9F\x9A\x80 ok\n";
  const std::string escaped =
      "2026-12-20 caf\xC3\xA9 \\u003cb\\u003e\\\"\xE6\x97\xA5\xE6\x9C\xAC\\\" \xF0\x9F\x9A\x80 ok\\n";
  const std::string log = dir_ / "huge.log";
  const std::size_t lines = (80u << 20) / line.size();
  write_repeated(log, line, lines);
  const std::string threads = dir_ / "threads";
  std::vector<std::string> env = environment_for(server.dsn());
  env.push_back("LD_PRELOAD=" LOGREPORT_PROCESS_SHIM);
  env.push_back("LOGREPORT_SHIM_THREAD_LOG=" + threads);
  EXPECT_TRUE(delivered(run({{kBinary, log}, env})));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::string_view> envelope = envelope_lines(requests[0].body);
  ASSERT_EQ(envelope.size(), 3u);
  const std::string_view message = raw_message(envelope[2]);
  ASSERT_EQ(message.size(), lines * escaped.size());
  bool whole = true;
  for (std::size_t at = 0; whole && at < message.size(); at += escaped.size()) {
    whole = message.compare(at, escaped.size(), escaped) == 0;
  }
  EXPECT_TRUE(whole) << "the message is not the log's text";
  std::ifstream started(threads, std::ios::binary);
  const std::string count((std::istreambuf_iterator<char>(started)), std::istreambuf_iterator<char>());
  EXPECT_EQ(count.size(), 1u) << "threads started besides the main one";
}

// ---------------------------------------------------------------------------
// Degraded stack traces. Where the debug info cannot be read, the empty-log
// event holds the one frame of main without file and line, named by the
// program's symbol table; where the program's names cannot be had either,
// no stack trace at all; never the client's and the runtime's levels as
// frames without a name.

// The dynamic loader the binary names (its PT_INTERP), or "" when it names
// none that can run here.
std::string program_loader() {
  std::ifstream in(kBinary, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return "";
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return "";
    if (segment.p_type != PT_INTERP) continue;
    std::string path(segment.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(segment.p_offset));
    if (!in.read(path.data(), static_cast<std::streamsize>(path.size()))) return "";
    path.resize(path.find('\0'));
    return access(path.c_str(), X_OK) == 0 ? path : "";
  }
  return "";
}

// The stack trace of the one request's exception: null when the request or
// its exception is missing, an empty object when it has no stack trace.
nlohmann::json delivered_stacktrace(const TestServer& server, const std::string& project) {
  const nlohmann::json exception = only_exception(server, project);
  return exception.is_object() ? exception.value("stacktrace", nlohmann::json::object()) : nullptr;
}

TEST_F(EndToEnd, DegradedStackTraceIsMainAloneOrNone) {
  const std::string log = write_log("", "empty.log");
  const std::string main_source = std::string(LOGREPORT_SOURCE_DIR) + "/command/main.cc";
  const std::string stripped = dir_ / "logreport-stripped";
  ASSERT_EQ(run({.argv = {"strip", "-o", stripped, kBinary}, .env = {"PATH=/usr/bin:/bin"},
                 .program = LOGREPORT_STRIP}).status, 0);
  const std::string hide_proc = "mount -t tmpfs tmpfs /proc";
  // A stripped program's names and debug info, where a distribution keeps
  // them: a debug file as dh_strip makes it (compressed debug sections), and
  // one with the symbol table alone.
  const std::string debug_file = dir_ / "logreport.debug";
  const std::string symbols_file = dir_ / "logreport-symbols.debug";
  for (const Args& objcopy : {Args{"--only-keep-debug", "--compress-debug-sections", kBinary, debug_file},
                              Args{"--strip-debug", debug_file, symbols_file}}) {
    Args argv = {"objcopy"};
    argv.insert(argv.end(), objcopy.begin(), objcopy.end());
    ASSERT_EQ(run({.argv = argv, .env = {"PATH=/usr/bin:/bin"}, .program = LOGREPORT_OBJCOPY}).status, 0);
  }
  // /usr/lib under a read-only overlay whose upper layer, a tmpfs, holds
  // `file` as the debug file of the binary's build ID (read-only, so no
  // file of /usr/lib is copied up: a user namespace may do it too); for
  // another build, with the last byte of the build ID it holds changed
  // (the same addresses, but not proven to be this program's).
  const auto installed_as_debug_file = [&](const std::string& file, bool another_build = false) {
    const std::string layer = dir_ / "usr-lib";
    std::filesystem::create_directories(layer);
    std::string script = "mount -t tmpfs tmpfs " + shell_quoted(layer) + " && id=$(readelf -n " +
                         shell_quoted(kBinary) + " | sed -n 's/^ *Build ID: //p') && test -n \"$id\" && " +
                         "dir=" + shell_quoted(layer) + "/debug/.build-id/${id%\"${id#??}\"} && mkdir -p $dir && cp " +
                         shell_quoted(file) + " $dir/${id#??}.debug";
    if (another_build) {
      script += " && python3 -c 'import sys; f, i = sys.argv[1], bytes.fromhex(sys.argv[2]); d = bytearray(open(f, \"rb\").read()); "
                "at = d.index(i) + len(i) - 1; d[at] ^= 1; open(f, \"wb\").write(d)' $dir/${id#??}.debug $id";
    }
    return script + " && mount -t overlay overlay -o lowerdir=" + shell_quoted(layer) + ":/usr/lib /usr/lib";
  };
  // The binary run from a memory file, so that the path it was started by
  // is /dev/fd/N, which names nothing once /proc is hidden.
  const std::string from_memory =
      "import os, sys\n"
      "fd = os.memfd_create('logreport')\n"
      "os.write(fd, open(sys.argv[1], 'rb').read())\n"
      "os.execve(fd, sys.argv[2:], os.environ)\n";
  enum class Frames { kFull, kNamesOnly, kNone };
  struct Case {
    const char* what;
    Args argv;
    const char* program;
    const char* shim_setting;  // for the process shim, or nullptr
    Frames expect;
    const char* needs;  // "mount", "overlay" (a mount namespace with an overlay), "loader", "shim" or ""
    bool streams_closed = false;
  };
  const Case cases[] = {
      {"/proc hidden", in_namespaces({"--mount"}, hide_proc, {kBinary, log}), "/usr/bin/unshare", nullptr,
       Frames::kFull, "mount"},
      {"started through the dynamic loader", {program_loader(), kBinary, log}, nullptr, nullptr, Frames::kFull,
       "loader"},
      {"stdin, stdout and stderr closed", {"sh", "-c", "exec 0<&- 1>&- 2>&- \"$@\"", "sh", kBinary, log},
       "/bin/sh", nullptr, Frames::kFull, "", true},
      {"the child is killed", {kBinary, log}, kBinary, "LOGREPORT_SHIM_CHILD=kill", Frames::kNamesOnly, "shim"},
      {"the child hangs", {kBinary, log}, kBinary, "LOGREPORT_SHIM_CHILD=hang", Frames::kNamesOnly, "shim"},
      {"a stripped binary", {stripped, log}, nullptr, nullptr, Frames::kNone, ""},
      {"a stripped binary with its debug file", in_namespaces({"--mount"}, installed_as_debug_file(debug_file),
                                                              {stripped, log}),
       "/usr/bin/unshare", nullptr, Frames::kFull, "overlay"},
      {"a stripped binary whose debug file has symbols alone",
       in_namespaces({"--mount"}, installed_as_debug_file(symbols_file), {stripped, log}), "/usr/bin/unshare",
       nullptr, Frames::kNamesOnly, "overlay"},
      {"a stripped binary with another build's debug file under its build ID",
       in_namespaces({"--mount"}, installed_as_debug_file(debug_file, true), {stripped, log}), "/usr/bin/unshare",
       nullptr, Frames::kNone, "overlay"},
      {"/proc hidden, run from a memory file",
       in_namespaces({"--mount"}, hide_proc, {"/usr/bin/python3", "-c", from_memory, kBinary, kBinary, log}),
       "/usr/bin/unshare", nullptr, Frames::kNone, "mount"},
  };
  const std::string no_mount = namespaces_missing({"--mount"});
  // An overlay in a mount namespace: a user namespace's needs Linux 5.11.
  std::string no_overlay = no_mount;
  if (no_overlay.empty()) {
    const Outcome probe = run({.argv = in_namespaces({"--mount"}, installed_as_debug_file(debug_file), {"/bin/true"}),
                               .env = {"PATH=/usr/bin:/bin"}, .program = "/usr/bin/unshare"});
    if (probe.status != 0) no_overlay = "no overlay mount in a private mount namespace here: " + probe.err;
  }
  // One server for all cases; each sends to a project of its own.
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // One case: the run and what it delivered.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    const std::string project = std::to_string(&c - cases + 1);
    std::vector<std::string> env = environment_for(server.dsn("pub", project));
    if (c.shim_setting != nullptr) {
      env = preloading(env, LOGREPORT_PROCESS_SHIM);
      env.push_back(c.shim_setting);
    }
    const Outcome result = run({.argv = c.argv, .env = env, .program = c.program ? c.program : c.argv[0].c_str(),
                                .limit = 15s});
    if (c.streams_closed) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out + result.err, "");
    } else if (kSanitized && std::string_view(c.needs) == "mount") {
      // A sanitizer's runtime warns on stderr when it cannot read /proc.
      EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out << result.err;
      EXPECT_EQ(result.status, 0);
    } else {
      EXPECT_TRUE(delivered(result));
    }
    // A child that does not answer costs its one second.
    if (std::string_view(c.what) == "the child hangs") {
      EXPECT_LE(result.elapsed, 1000ms + 300ms + kSlack);
    }

    const nlohmann::json stacktrace = delivered_stacktrace(server, project);
    if (!stacktrace.is_object()) {
      ADD_FAILURE() << "no exception was delivered";
      return;
    }
    switch (c.expect) {
      case Frames::kFull: {
        if (stacktrace.value("frames", nlohmann::json::array()).size() != 1) {
          ADD_FAILURE() << "not one frame: " << stacktrace.dump();
          break;
        }
        const nlohmann::json& frame = stacktrace["frames"][0];
        EXPECT_EQ(frame["function"], "main");
        EXPECT_EQ(frame["module"], "main");
        EXPECT_EQ(frame["abs_path"], main_source);
        EXPECT_GT(frame.value("lineno", 0), 0);
        EXPECT_TRUE(frame.contains("context_line")) << frame.dump();
        break;
      }
      case Frames::kNamesOnly:
        EXPECT_EQ(stacktrace, nlohmann::json::parse(
                                  R"({"frames":[{"function":"main","module":"main","filename":"unknown","in_app":true}]})"));
        break;
      case Frames::kNone: EXPECT_EQ(stacktrace, nlohmann::json::object()); break;
    }
  };
  // The case whose child hangs waits out its second on a thread of its own,
  // beside the others. (With a server that hangs too, it is a row of the
  // fault matrix, where it waits out the flush's budget beside the others.)
  std::vector<std::thread> waiting;
  for (const Case& c : cases) {
    if (std::string_view(c.needs) == "mount" && !no_mount.empty()) {
      std::cout << "[  skipped ] " << c.what << ": " << no_mount << "\n";
      continue;
    }
    if (std::string_view(c.needs) == "overlay" && !no_overlay.empty()) {
      std::cout << "[  skipped ] " << c.what << ": " << no_overlay << "\n";
      continue;
    }
    if (std::string_view(c.needs) == "loader" && program_loader().empty()) {
      std::cout << "[  skipped ] " << c.what << ": no known dynamic loader here\n";
      continue;
    }
#if defined(LOGREPORT_EMULATED)
    // The kernel hands a foreign binary to the emulator by its path, and a
    // memory file's path names nothing once /proc is hidden.
    if (std::string_view(c.what) == "/proc hidden, run from a memory file") continue;
#endif
    if (c.shim_setting != nullptr && std::string_view(c.shim_setting) == "LOGREPORT_SHIM_CHILD=hang") {
      waiting.emplace_back(check, std::cref(c));
    } else {
      check(c);
    }
  }
  for (std::thread& thread : waiting) thread.join();
}

// The processor count comes from the affinity mask; where the mask cannot be
// read, or holds no processor, from the count of the machine (at least 1).
TEST_F(EndToEnd, ProcessorCountFromTheAffinityMaskElseTheMachine) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string log = write_log(kPlainLog);
  const std::int64_t machine = std::max(1u, std::thread::hardware_concurrency());
  const std::pair<const char*, std::int64_t> cases[] = {{"two", 2}, {"fail", machine}, {"empty", machine}};
  for (const auto& [affinity, expected] : cases) {
    SCOPED_TRACE(affinity);
    std::vector<std::string> env = preloading(environment_for(server.dsn()), LOGREPORT_AFFINITY_SHIM);
    env.push_back(std::string("LOGREPORT_SHIM_AFFINITY=") + affinity);
    const Outcome result = run({{kBinary, log}, env});
    ASSERT_TRUE(std::regex_match(result.out, kBothLines)) << result.out << result.err;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const std::vector<std::string_view> lines = envelope_lines(requests.back().body);
    ASSERT_EQ(lines.size(), 3u) << requests.back().body;
    const nlohmann::json contexts = nlohmann::json::parse(lines[2]).value("contexts", nlohmann::json::object());
    const nlohmann::json device = contexts.value("device", nlohmann::json::object());
    const nlohmann::json runtime = contexts.value("runtime", nlohmann::json::object());
    EXPECT_EQ(device.value("num_cpu", std::int64_t{-1}), expected) << contexts.dump();
    EXPECT_EQ(runtime.value("max_procs", std::int64_t{-1}), expected) << contexts.dump();
  }
}

// ---------------------------------------------------------------------------
// The transport under a hostile server, with and without the debug output.

// The debug output shows what the exchange read and reads nothing more
// itself, so a body without end, or one that stalls, ends the run as fast
// as without it; and a dump that cannot be made for want of memory is left
// out while the run goes on.
TEST_F(EndToEnd, DebugOutputNeverDisturbsTheExchange) {
  struct Case {
    const char* name;
    Args server;
    std::string tail;  // how stderr ends
    bool big_log = false;
  };
  const std::vector<Case> cases = {
      {"declared body without end", {"--body-size", "1000000000000"}, "[999999983616 bytes of the body not shown]\n"},
      {"chunked body without end",
       {"--chunked", "--body-size", "1000000000000"},
       "[the rest of the body not shown; its length is not declared]\n"},
      {"16,384 bytes of a longer body, then a stall",
       {"--body-size", "1000000", "--stall-after", "16384"},
       "\r\n\r\n" + std::string(16384, 'x') + "\n[983616 bytes of the body not shown]\n"},
      {"96 MiB log, 400 MB of address space", {}, "", true},
  };
  const std::string small_log = write_log(kPlainLog);
  const std::string big_log = dir_ / "big.log";
  write_repeated(big_log, std::string(99, 'x') + "\n", 96 * 1024 * 1024 / 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(LOGREPORT_SANITIZED) || defined(LOGREPORT_EMULATED)
    // A sanitizer runtime, or the emulator (its code buffer alone is 128 MiB),
    // takes far more address space than the limit.
    if (c.big_log) continue;
#endif
    TestServer server(c.server);
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> env = environment_for(server.dsn("pub:s3cr3t"));
    env.push_back("LOGREPORT_DEBUG=httpdump=1,httptrace=1");
    const Outcome result =
        c.big_log ? run({.argv = {"prlimit", "--as=409600000", kBinary, big_log}, .env = env, .program = "/usr/bin/prlimit"})
                  : run({{kBinary, small_log}, env});
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
    EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out;
    // Reading on for the dump would hold the run until the flush's budget
    // ran out. Short of that the time is the exchange's own, which a loaded
    // machine stretches (2.3 s for the 96 MiB log under ctest -j15).
    EXPECT_LT(result.elapsed, kBudgetFloor);
    EXPECT_EQ(server.request_count(), 1u);
    if (c.big_log) {
      // Either the whole dump or, for want of memory, none of it.
      EXPECT_TRUE(result.err.empty() ||
                  (result.err.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n") && result.err.ends_with("\r\n\r\n")))
          << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 300));
    } else {
      EXPECT_TRUE(result.err.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n")) << result.err.substr(0, 2000);
      EXPECT_NE(result.err.find("\n* Connection local=127.0.0.1:"), std::string::npos);
      EXPECT_NE(result.err.find(" remote=127.0.0.1:" + std::to_string(server.port()) + "\nHTTP/1.1 200 OK\r\n"),
                std::string::npos);
      EXPECT_TRUE(result.err.ends_with(c.tail)) << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 300));
    }
  }
}

// A proxy's credentials in HTTPS_PROXY/HTTP_PROXY are masked in the dump, as
// the DSN's secret is: its password and the Basic credential sent to it.
TEST_F(EndToEnd, ProxyCredentialsAreMaskedInTheDump) {
  TestServer server;
  TestServer proxy({}, "test_proxy.py");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string log = write_log(kPlainLog);
  std::vector<std::string> env = environment_for(server.dsn("pub", "1", "inbox.test"));
  env.push_back("HTTP_PROXY=http://agent:pr0xyS3cret@127.0.0.1:" + std::to_string(proxy.port()));
  env.push_back("LOGREPORT_DEBUG=httpdump=1");
  const Outcome result = run({{kBinary, log}, env});
  EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out;
  ASSERT_EQ(proxy.request_count(), 1u);
  const std::optional<std::string> sent = proxy.requests()[0].header("Proxy-Authorization");
  ASSERT_TRUE(sent && sent->starts_with("Basic ")) << sent.value_or("<none>");
  EXPECT_EQ(result.err.find(sent->substr(6)), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("pr0xyS3cret"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("\r\nProxy-Authorization: Basic ********\r\n"), std::string::npos) << result.err;
}


// ---------------------------------------------------------------------------
// What a hostile answer may make the transport keep, and where a redirect
// may take the secret; the secret in the debug output at the body's cut and
// in the trace.

// A server that ends its chunked body and then sends trailer lines without
// end: the exchange keeps a bounded part of them, ends there, and the status
// stands. (Every line was kept: near 1 GB within the budget, and the flush
// failed.)
TEST_F(EndToEnd, EndlessTrailersEndTheExchangeWithItsStatus) {
#if defined(LOGREPORT_SANITIZED)
  constexpr long kMaxRssKib = 400 << 10;  // a sanitizer runtime's own
#else
  constexpr long kMaxRssKib = 48 << 10;  // a run needs about 12 MiB
#endif
  TestServer server({"--chunked", "--body", "hello", "--endless-trailers"});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string log = write_log(kPlainLog);
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug output on" : "debug output off");
    std::vector<std::string> env = environment_for(server.dsn());
    if (debug) env.push_back("LOGREPORT_DEBUG=httpdump=1,httptrace=1");
    const Outcome result = run({{kBinary, log}, env});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out << result.err.substr(0, 300);
    EXPECT_LE(result.elapsed, 2000ms + kSlack);
    EXPECT_LE(result.max_rss_kib, kMaxRssKib);
    if (!debug) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find("\nHTTP/1.1 200 OK\r\n"), std::string::npos) << result.err.substr(0, 2000);
      EXPECT_TRUE(result.err.ends_with("\n[the rest of the header lines not shown]\n"))
          << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 300));
      EXPECT_LE(result.err.size(), 1u << 20);
    }
  }
  EXPECT_EQ(server.request_count(), 2u);
}

// A response that echoes the secret where the dump's 16,384 bytes of body
// end: the part of a spelling that the cut leaves is masked as the whole
// one is. (Up to 31 of the 32 characters stood in clear.)
TEST_F(EndToEnd, SecretCutByTheBodyLimitIsMasked) {
  // Both spellings: as written in X-Sentry-Auth, and inside the envelope's
  // JSON, where "&" is \u0026.
  const std::string secret = "0f3a9c1be27d4f6a8b5c0d1e2f3a4b5c";
  const std::string json_secret = "5e1d&9a2b";
  const std::string json_spelling = "5e1d\\u00269a2b";
  struct Case {
    const char* what;
    std::string dsn_secret;
    std::string echoed;  // the spelling the response echoes
    std::size_t before_cut;
  };
  const std::vector<Case> cases = {
      {"one character before the cut", secret, secret, 1},
      {"half of it", secret, secret, 16},
      {"all but its last character", secret, secret, 31},
      {"the JSON spelling, cut inside its escape", json_secret, json_spelling, 6},
  };
  const std::string log = write_log(kPlainLog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A whole echo first, then one across the cut.
    const std::string body = c.echoed + std::string(16384 - c.echoed.size() - c.before_cut, 'x') + c.echoed + "tail";
    TestServer server({"--body", body});
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> env = environment_for(server.dsn("pub:" + c.dsn_secret));
    env.push_back("LOGREPORT_DEBUG=httpdump=1");
    const Outcome result = run({{kBinary, log}, env});
    EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out;
    const std::string shown_body = "\r\n\r\n********" + std::string(16384 - c.echoed.size() - c.before_cut, 'x') +
                                   "********\n[" + std::to_string(c.echoed.size() - c.before_cut + 4) +
                                   " bytes of the body not shown]\n";
    EXPECT_TRUE(result.err.ends_with(shown_body))
        << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 300));
    // A piece long enough not to occur by chance, in either spelling.
    for (const std::string& spelling : {c.dsn_secret, c.echoed}) {
      if (c.before_cut < 6) continue;
      EXPECT_EQ(result.err.find(spelling.substr(0, c.before_cut)), std::string::npos) << spelling;
    }
  }
}

// The trace names each hop's host, and a host name can hold the secret: it
// is masked there as in the dumps, on every hop. (The "* DNS" lines were
// written as they came.)
TEST_F(EndToEnd, SecretInAHostNameIsMaskedInTheTrace) {
  const std::string secret = "7c0e5a3f9b1d4e2a8c6f0b3d5e7a9c1f";
  // The server closes the connection after its redirect, so the second hop
  // looks the name up again.
  TestServer server({"--script", R"([{"redirect": 307, "header": ["Connection: close"]}, {}])"});
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<std::string> env = environment_for(server.dsn("pub:" + secret, "1", secret + ".localhost"));
  env.push_back("LOGREPORT_DEBUG=httpdump=1,httptrace=1");
  const Outcome result = run({{kBinary, write_log(kPlainLog)}, env});
  EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out << result.err.substr(0, 300);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
  const std::string dns = "\n* DNS ********.localhost:" + std::to_string(server.port()) + " → [";
  const std::size_t first = result.err.find(dns);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_NE(result.err.find(dns, first + 1), std::string::npos) << "no second lookup: " << result.err;
}

// The request carries the secret twice (X-Sentry-Auth, the envelope's DSN):
// a redirect is followed only to the same scheme, host and port, or from
// http to https on the same host. Any other is the response, and the run
// ends as after any answer. (A 307 to another port took the upload there.)
TEST_F(EndToEnd, RedirectsStayWithTheDsnsService) {
  const Certificates* pki = Pki::get();
  ASSERT_NE(pki, nullptr) << "openssl could not make the test certificates";
  const Args tls = {"--tls-cert", pki->good_cert, "--tls-key", pki->good_key};
  struct Case {
    const char* what;
    bool tls_dsn;         // the DSN names an https server
    std::string to;       // the Location; "{plain}" and "{tls}" are the ports of two other servers,
                          // "{port}" the redirecting server's own
    int followed_to = 0;  // 0: not followed, 1: to the plain server, 2: to the TLS one, 3: the DSN's own
    // The redirecting answer as the server writes it, when not a plain 307
    // with one Location `to`: its status line and header lines.
    std::string status_line = {};
    std::vector<std::string> header = {};
  };
  // Spellings that a reading of the response other than libcurl's would
  // take for no redirect at all, while libcurl follows them: an empty first
  // Location, and blanks before the status code.
  const std::string away = "http://127.0.0.1:{plain}/api/1/envelope/";
  const auto odd = [&](const char* what, std::string status_line, std::vector<std::string> header,
                       int followed_to = 0) {
    return Case{what, false, "", followed_to, std::move(status_line), std::move(header)};
  };
  const std::vector<Case> cases = {
      {"same host and port, another path (control)", false, "/elsewhere/", 3},
      {"http, another port", false, "http://127.0.0.1:{plain}/api/1/envelope/"},
      {"http, another host name, same address", false, "http://localhost:{port}/api/1/envelope/"},
      {"http, another host", false, "http://other.localhost:{plain}/api/1/envelope/"},
      {"http to https, same host", false, "https://127.0.0.1:{tls}/api/1/envelope/", 2},
      {"https to http, another port", true, "http://127.0.0.1:{plain}/api/1/envelope/"},
      {"https to http, same port", true, "http://127.0.0.1:{port}/api/1/envelope/"},
      {"https, another port", true, "https://127.0.0.1:{tls}/api/1/envelope/"},
      {"https, same host and port (control)", true, "https://127.0.0.1:{port}/elsewhere/", 3},
      odd("an empty Location, then one to another port", "HTTP/1.1 307 R", {"Location: ", "Location: " + away}),
      odd("a blank Location, then a lower-case one to another port", "HTTP/1.1 307 R",
          {"Location:   ", "location: " + away}),
      odd("an empty Location, then one on the same origin (control)", "HTTP/1.1 307 R",
          {"Location: ", "Location: /elsewhere/"}, 3),
      odd("two blanks before 307, another port", "HTTP/1.1  307 R", {"Location: " + away}),
      odd("two blanks before 308, another port", "HTTP/1.1  308 R", {"Location: " + away}),
      odd("two blanks before 302, another port", "HTTP/1.1  302 R", {"Location: " + away}),
      odd("a blank and a tab before 307, another port", "HTTP/1.1 \t307 R", {"Location: " + away}),
  };
  const std::string log = write_log(kPlainLog);
  // The two servers a redirect may point to serve every case; each case
  // counts what reached them during its run.
  TestServer plain;
  TestServer secure(tls);
  ASSERT_TRUE(plain.ok() && secure.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t plain_before = plain.request_count(), secure_before = secure.request_count();
    // The redirecting server answers 307 once, then 200; it fills in
    // "{port}" with its own.
    const std::vector<std::pair<std::string, std::string>> ports = {{"{plain}", std::to_string(plain.port())},
                                                                    {"{tls}", std::to_string(secure.port())}};
    Args options = c.tls_dsn ? tls : Args{};
    if (c.status_line.empty()) {
      options.insert(options.end(), {"--redirect", "307", "--redirect-to", substitute(c.to, ports)});
    } else {
      nlohmann::json header = nlohmann::json::array();
      for (const std::string& line : c.header) header.push_back(substitute(line, ports));
      const nlohmann::json script = {{{"status_line", c.status_line}, {"header", header}}, nlohmann::json::object()};
      options.insert(options.end(), {"--script", script.dump()});
    }
    TestServer origin(options);
    ASSERT_TRUE(origin.ok()) << origin.error();
    std::vector<std::string> env = environment_for(origin.dsn("pub:s3cr3t"));
    env.push_back("SSL_CERT_FILE=" + pki->ca);
    env.push_back("LOGREPORT_DEBUG=httpdump=1");
    const Outcome result = run({{kBinary, log}, env});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(std::regex_match(result.out, kBothLines)) << result.out;
    EXPECT_EQ(origin.request_count(), c.followed_to == 3 ? 2u : 1u);
    EXPECT_EQ(plain.request_count() - plain_before, c.followed_to == 1 ? 1u : 0u);
    EXPECT_EQ(secure.request_count() - secure_before, c.followed_to == 2 ? 1u : 0u);
    // libcurl 8 takes a status line with blanks before the code for no
    // response at all, and then nothing is dumped; 7.88 reads the code.
    const bool odd_status =
        c.status_line.find("  ") != std::string::npos || c.status_line.find('\t') != std::string::npos;
    if (c.followed_to == 0 && !(odd_status && result.err.empty())) {
      const std::string status_line = c.status_line.empty() ? "HTTP/1.1 307 Temporary Redirect" : c.status_line;
      EXPECT_NE(result.err.find("\n" + status_line + "\r\n"), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos) << result.err;
  }
}

// ---------------------------------------------------------------------------
// Slow and non-blocking readers of the output streams.

// A pipe for the child's stdout or stderr whose reader begins only after
// `delay` and then reads to the end. With `full`, its writing end is
// non-blocking (as Node.js and some CI runners leave it) and filled up.
class LateReader {
 public:
  LateReader(std::chrono::milliseconds delay, bool full) {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    if (full) {
      fcntl(fds_[1], F_SETFL, O_NONBLOCK);
      const std::string page(4096, '.');
      for (ssize_t put; (put = write(fds_[1], page.data(), page.size())) > 0;) {
        filler_ += static_cast<std::size_t>(put);
      }
    }
    reader_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      char buffer[65536];
      for (ssize_t got; (got = read(fds_[0], buffer, sizeof buffer)) > 0;) {
        read_.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  ~LateReader() { finish(); }

  int writing_end() const { return fds_[1]; }

  // Once the child has exited: everything it wrote, after the filler.
  std::string finish() {
    if (fds_[1] >= 0) close(std::exchange(fds_[1], -1));
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) close(std::exchange(fds_[0], -1));
    EXPECT_GE(read_.size(), filler_);
    return read_.substr(std::min(filler_, read_.size()));
  }

 private:
  int fds_[2] = {-1, -1};
  std::size_t filler_ = 0;
  std::string read_;
  std::thread reader_;
};

// A line due while a non-blocking output is full waits until the reader has
// made room, and so does the debug output: nothing is dropped while the
// reader is alive.
TEST_F(EndToEnd, FullNonBlockingOutputLosesNoLine) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string log = write_log(kPlainLog);
  const std::string missing = dir_ / "missing.log";
  struct Case {
    const char* what;
    bool full_stderr;  // else stdout
    std::string path;
    bool dump;
    int status;
  };
  const Case cases[] = {
      {"stdout full: the ID and flush lines", false, log, false, 0},
      {"stderr full: the open failure", true, missing, false, 1},
      {"stderr full: the debug output", true, log, true, 0},
  };
  // Each case waits for its late reader: they run side by side.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    LateReader late(300ms, /*full=*/true);
    std::vector<std::string> env = environment_for(server.dsn());
    if (c.dump) env.push_back("LOGREPORT_DEBUG=httpdump=1");
    Launch launch{.argv = {kBinary, c.path}, .env = env};
    if (c.full_stderr) {
      launch.stderr_kind = Stderr::kGiven;
      launch.given_stderr = late.writing_end();
    } else {
      launch.stdout_kind = Stdout::kGiven;
      launch.given_stdout = late.writing_end();
    }
    const Outcome result = run(launch);
    const std::string late_text = late.finish();
    EXPECT_EQ(result.status, c.status);
    const std::string& out = c.full_stderr ? result.out : late_text;
    const std::string& err = c.full_stderr ? late_text : result.err;
    if (c.status == 1) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "Error opening file: open " + missing + ": no such file or directory\n");
    } else {
      EXPECT_TRUE(std::regex_match(out, kBothLines)) << out;
      if (c.dump) {
        EXPECT_TRUE(err.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n")) << err.substr(0, 300);
        EXPECT_NE(err.find("\nHTTP/1.1 200 OK\r\n"), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "");
      }
    }
  };
  std::vector<std::thread> threads;
  for (const Case& c : cases) threads.emplace_back(check, std::cref(c));
  for (std::thread& thread : threads) thread.join();
}

// A stderr reader too slow for the flush's budget, with the dump on: the
// flush fails while the dump is being written, and its line comes after the
// whole dump, not inside it. In this process, with a short budget: the
// dump and the command's lines share one lock whatever the budget.
TEST_F(EndToEnd, FlushLineNeverSplitsTheDump) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string text;
  while (text.size() < 256 * 1024) text += "2026-12-20T12:00:00Z INFO worker served the request in 12 ms\n";
  const std::string log = write_log(text);
  std::vector<std::string> env = environment_for(server.dsn());
  env.push_back("LOGREPORT_DEBUG=httpdump=1");
  constexpr auto kBudget = 1000ms;  // time for the answer to come and the dump to block, sanitized too
  LateReader slow(kBudget + 500ms, /*full=*/false);
  const test_support::InProcess result = test_support::run_command(
      {.arguments = {kBinary, log}, .environment = env, .budget = kBudget, .given_err = slow.writing_end()});
  const std::string err = slow.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_match(result.out, kIdLine)) << result.out;
  EXPECT_EQ(server.request_count(), 1u);
  ASSERT_TRUE(err.ends_with(kFlushFailed)) << err.substr(err.size() - std::min<std::size_t>(err.size(), 300));
  const std::string dump = err.substr(0, err.size() - std::strlen(kFlushFailed));
  EXPECT_EQ(dump.find(kFlushFailed), std::string::npos) << "the flush line split the dump";
  EXPECT_TRUE(dump.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n"));
  EXPECT_TRUE(dump.ends_with("}\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
      << dump.substr(dump.size() - std::min<std::size_t>(dump.size(), 300));
}

}  // namespace
