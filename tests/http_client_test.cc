// The HTTP client against real loopback servers: the test server, the
// mapping forward proxy (tests/support), and TLS with certificates made by
// openssl for the run.
#include "report/transport/http_client.h"

#include "report/protocol/secret_spellings.h"
#include "report/transport/exchange_end.h"

// GCC 12 warns about members left out of designated initializers, the very
// point of writing settings as {.timeout = ...}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "report/platform/system_platform.h"
#include "report/transport/proxy.h"
#include "tests/support/body_bytes.h"
#include "tests/support/failing_new.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_server.h"

namespace report {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::RecordedRequest;
using test_support::TestServer;

// The real clock is what the exchanges' time limits are measured on here.
const Platform& platform() {
  static const SystemPlatform real(Environment{});
  return real;
}

// What a client reads at start from a run whose environment is `entries`.
HttpEnvironment environment_of(std::vector<std::string> entries) {
  return read_http_environment(Environment(std::move(entries)));
}

UploadRequest upload(std::string url, std::string body = "{\"event_id\":\"e\"}\n{\"type\":\"event\"}\n{}\n") {
  UploadRequest request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", "logreport-test/0.27.0"},
                     {"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=public, sentry_secret=s3cr3t"}};
  request.body = std::move(body);
  return request;
}

// A port on which nothing listens: bound, never listening, held open.
// Everything written to fd 2 while it lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    path_ = std::filesystem::temp_directory_path() / ("http-stderr-" + std::to_string(getpid()));
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// One exchange, and what it wrote to fd 2 meanwhile.
struct CapturedExchange {
  std::expected<HttpResponse, Error> response;
  std::string written;
};

CapturedExchange send_capturing_stderr(HttpClient& http, const UploadRequest& request) {
  CapturedStderr captured;
  std::expected<HttpResponse, Error> response = http.send(request);
  return {std::move(response), captured.text()};
}

// An upload to `server`, named inbox.test, through `proxy`, which HTTP_PROXY
// names as `proxy_url` followed by the proxy's port.
CapturedExchange send_through_proxy(HttpClientSettings settings, TestServer& server, const TestServer& proxy,
                                    const std::string& proxy_url) {
  settings.environment = environment_of({"HTTP_PROXY=" + proxy_url + std::to_string(proxy.port())});
  HttpClient http(std::move(settings), platform());
  return send_capturing_stderr(http, upload(server.url("/api/42/envelope/", "inbox.test")));
}

class HttpClientTest : public ::testing::Test {
 protected:
  static double seconds_since(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
  }
};

TEST_F(HttpClientTest, PostsTheBodyWithContentLengthAndTheRequestHeaders) {
  TestServer server({"--status", "200", "--header", "X-Sentry-Rate-Limits: 60:error"});
  ASSERT_TRUE(server.ok()) << server.error();
  // Above 1 MiB libcurl would otherwise announce "Expect: 100-continue".
  std::string body(1536 * 1024, 'e');
  HttpClient http({}, platform());

  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/"), body));

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("x-sentry-rate-limits"), "60:error");
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/42/envelope/");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  EXPECT_EQ(request.header("User-Agent"), "logreport-test/0.27.0");
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(request.header("X-Sentry-Auth"), "Sentry sentry_version=7, sentry_key=public, sentry_secret=s3cr3t");
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  EXPECT_EQ(request.body, body);
}

// A DSN's path may hold "." and ".." segments; the request goes to the path
// as it was built, not to one libcurl has resolved.
TEST_F(HttpClientTest, SendsDotSegmentsOfThePathAsTheyAre) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http({}, platform());

  ASSERT_TRUE(http.send(upload(server.url("/a/../b/./api/../envelope/"))));

  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/a/../b/./api/../envelope/");
}

// A control byte in a header (from a percent-escaped DSN key) would split the
// header or cut it short: nothing is sent.
TEST_F(HttpClientTest, RefusesHeaderValuesWithControlBytes) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string values[] = {"a\r\nX-Injected: 1", "a\nb", std::string("p\0q", 3), "a\x7f"};
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    UploadRequest request = upload(server.url("/api/42/envelope/"));
    request.headers.emplace_back("X-Sentry-Auth", "Sentry sentry_key=" + value);
    HttpClient http({}, platform());

    std::expected<HttpResponse, Error> response = http.send(request);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "HTTP exchange failed: header X-Sentry-Auth holds a control character");
  }
  EXPECT_EQ(server.request_count(), 0u);
  UploadRequest tabbed = upload(server.url("/api/42/envelope/"));
  tabbed.headers.emplace_back("X-Note", "a\tb");
  EXPECT_TRUE(HttpClient({}, platform()).send(tabbed));
}

TEST_F(HttpClientTest, AnErrorStatusIsAResponseAndIsNotRetried) {
  TestServer server({"--status", "500", "--header", "Retry-After: 120", "--body", "oops"});
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http({}, platform());

  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->header("Retry-After"), "120");
  EXPECT_EQ(server.request_count(), 1u);
}

// At most 16,384 bytes of a body are read, and header and trailer lines are
// kept up to a bound no service comes near: 3,000 headers are all kept; past
// 4,000 lines (before libcurl 8's own refusal of 5,000), or with endless
// trailers, the exchange ends there and the
// status received is the response.
TEST_F(HttpClientTest, StopsReadingALongResponseAtItsBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long status = 200;
    std::size_t headers = 0;  // the response's header lines; 0: not counted, but fewer than 4,000
  };
  const Case cases[] = {
      {"20 MB at once", {"--body-size", "20000000"}},
      // 4 KiB every 50 ms: the whole megabyte would take 12 s, past the time limit.
      {"dripping", {"--body-size", "1000000", "--drip-bytes", "4096", "--drip-interval-ms", "50"}},
      // The last byte read is the 16,384th: nothing waits for the next.
      {"16,384 bytes, then a stall", {"--body-size", "1000000", "--stall-after", "16384"}},
      {"chunked without end", {"--chunked", "--body-size", "1000000000000"}},
      {"a rate limit and 3,000 more headers",
       {"--status", "429", "--filler-headers", "3000", "--header", "X-Sentry-Rate-Limits: 60"},
       429,
       3002},  // the rate limit, the fillers, Content-Length
      {"a rate limit, then 12,000 headers",
       {"--status", "429", "--header", "X-Sentry-Rate-Limits: 60", "--filler-headers", "12000"},
       429},
      {"a 5-byte chunked body, then endless trailers", {"--chunked", "--body", "hello", "--endless-trailers"}},
      // One line under the client's bound, one past it, and one past
      // libcurl's own line buffer: the status and the lines before stand.
      {"a rate limit, then a 90 KiB line",
       {"--status", "429", "--header", "X-Sentry-Rate-Limits: 60", "--header", "X-Long: " + std::string(90 << 10, 'l')},
       429,
       3},
      {"a rate limit, then a 99 KiB line",
       {"--status", "429", "--header", "X-Sentry-Rate-Limits: 60", "--header", "X-Long: " + std::string(99 << 10, 'l')},
       429,
       1},
      {"a rate limit, then a 101 KiB line",
       {"--status", "429", "--header", "X-Sentry-Rate-Limits: 60", "--header", "X-Long: " + std::string(101 << 10, 'l')},
       429,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.args);
    ASSERT_TRUE(server.ok()) << server.error();
    HttpClient http({.timeout = milliseconds(5000)}, platform());
    auto start = steady_clock::now();

    std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));

    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("X-Sentry-Rate-Limits"), c.status == 429 ? std::optional<std::string_view>("60")
                                                                        : std::nullopt);
    if (c.headers != 0) {
      EXPECT_EQ(response->headers.size(), c.headers);
    } else {
      EXPECT_LT(response->headers.size(), 4000u);
    }
    EXPECT_LT(seconds_since(start), 3.0);
  }
}

// 307 and 308 send the upload again; 301, 302 and 303 become a GET without
// a body, as libcurl's own following does.
TEST_F(HttpClientTest, RedirectsResendTheBodyOrBecomeAGetByTheirStatus) {
  for (const char* status : {"307", "308", "301", "302", "303"}) {
    SCOPED_TRACE(status);
    const bool resent = std::string(status) == "307" || std::string(status) == "308";
    // A redirect's body past the limit of what is read of a response: the
    // redirect is known only once its body has been read to the end.
    TestServer server({"--redirect", status, "--redirect-to", "/final/", "--header", "X-Hop: any", "--body-size",
                       "100000"});
    ASSERT_TRUE(server.ok()) << server.error();
    HttpClient http({}, platform());
    UploadRequest request = upload(server.url("/api/42/envelope/"));

    std::expected<HttpResponse, Error> response = http.send(request);

    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Location"), std::nullopt);  // the final response's headers only
    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, resent ? "POST" : "GET");
    EXPECT_EQ(requests[1].path, "/final/");
    EXPECT_EQ(requests[1].header("Content-Length"),
              resent ? std::optional<std::string>(std::to_string(request.body.size())) : std::nullopt);
    EXPECT_EQ(requests[1].body, resent ? test_support::body_bytes(request.body) : "");
    EXPECT_EQ(requests[1].header("X-Sentry-Auth"), requests[0].header("X-Sentry-Auth"));
  }
}

// An interim response's header lines are not the final response's.
TEST_F(HttpClientTest, InterimResponseHeadersAreNotTheResponses) {
  TestServer server({"--status-line", "HTTP/1.1 103 Early Hints\r\nX-Interim: 1\r\n\r\nHTTP/1.1 429 Too Many",
                     "--header", "Retry-After: 9"});
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http({}, platform());
  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->header("X-Interim"), std::nullopt);
  EXPECT_EQ(response->header("Retry-After"), "9");
}

// Every hop of an exchange shares its one time limit; the caller's limit
// running out is told apart from other failures.
TEST_F(HttpClientTest, RedirectHopsShareTheExchangesTimeLimit) {
  TestServer slow({"--redirect", "307", "--redirect-count", "0", "--delay-ms", "300"});
  ASSERT_TRUE(slow.ok()) << slow.error();
  HttpClient http({}, platform());
  const auto start = std::chrono::steady_clock::now();
  std::expected<HttpResponse, Error> response = http.send(upload(slow.url("/api/42/envelope/")), milliseconds(1000));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_out_of_time()) << response.error().text();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_LE(slow.request_count(), 4u);

  TestServer dripping({"--body-size", "100", "--drip-bytes", "1", "--drip-interval-ms", "50"});
  ASSERT_TRUE(dripping.ok()) << dripping.error();
  response = http.send(upload(dripping.url("/api/42/envelope/")), milliseconds(300));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->out_of_time);
  // The client's own limit is no caller's: its end is a cut body, not the
  // caller's time running out.
  HttpClient short_limit({.timeout = milliseconds(300)}, platform());
  response = short_limit.send(upload(dripping.url("/api/42/envelope/")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_FALSE(response->out_of_time);
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  {
    TestServer ten({"--redirect", "307", "--redirect-count", "10"});
    ASSERT_TRUE(ten.ok()) << ten.error();
    HttpClient http({}, platform());
    std::expected<HttpResponse, Error> response = http.send(upload(ten.url("/api/42/envelope/")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(ten.request_count(), 11u);
  }
  TestServer loop({"--redirect", "307", "--redirect-count", "0"});
  ASSERT_TRUE(loop.ok()) << loop.error();
  HttpClient http({}, platform());
  std::expected<HttpResponse, Error> response = http.send(upload(loop.url("/api/42/envelope/")));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("redirect"), std::string::npos) << response.error().text();
  EXPECT_EQ(loop.request_count(), 11u);
}

TEST_F(HttpClientTest, FailsWhenNoResponseArrives) {
  TestServer hanging({"--hang"});
  TestServer dropping({"--drop"});
  ASSERT_TRUE(hanging.ok()) << hanging.error();
  ASSERT_TRUE(dropping.ok()) << dropping.error();
  test_support::LoopbackPort refusing(/*listening=*/false);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"hanging", hanging.url("/api/42/envelope/")},
      {"closed without answer", dropping.url("/api/42/envelope/")},
      {"refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/42/envelope/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http({.timeout = milliseconds(200)}, platform());
    auto start = steady_clock::now();

    std::expected<HttpResponse, Error> response = http.send(upload(c.url));

    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().text().starts_with("HTTP exchange failed: ")) << response.error().text();
    EXPECT_LT(seconds_since(start), 2.0);
  }
}

TEST_F(HttpClientTest, HangingServerFailsAtTheTimeLimit) {
  TestServer server({"--hang"});
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http({.timeout = milliseconds(200)}, platform());
  auto start = steady_clock::now();

  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));

  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("imeout"), std::string::npos) << response.error().text();
  EXPECT_GE(seconds_since(start), 0.19);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, ABodyCutShortAfterTheHeadersStillCountsAsResponse) {
  for (const char* cut : {"--close-after", "--reset-after"}) {
    SCOPED_TRACE(cut);
    TestServer server({"--status", "429", "--header", "Retry-After: 7", "--body-size", "100000", cut, "1000"});
    ASSERT_TRUE(server.ok()) << server.error();
    HttpClient http({.timeout = milliseconds(2000)}, platform());

    std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));

    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 429);
    EXPECT_EQ(response->header("Retry-After"), "7");
  }
}

// ---- Proxy selection ------------------------------------------------------

TEST(ProxyEnvironmentTest, UpperCaseWinsWhenNotEmpty) {
  struct Case {
    std::map<std::string, std::string> variables;
    ProxyEnvironment expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "U"}, {"http_proxy", "l"}}, {.http_proxy = "U"}},
      {{{"http_proxy", "l"}}, {.http_proxy = "l"}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "l"}}, {.http_proxy = "l"}},
      {{{"HTTPS_PROXY", "U"}, {"https_proxy", "l"}}, {.https_proxy = "U"}},
      {{{"https_proxy", "l"}}, {.https_proxy = "l"}},
      {{{"NO_PROXY", "U"}, {"no_proxy", "l"}}, {.no_proxy = "U"}},
      {{{"no_proxy", "l"}}, {.no_proxy = "l"}},
      {{{"REQUEST_METHOD", "GET"}}, {.cgi = true}},
      {{{"REQUEST_METHOD", ""}}, {.cgi = true}},
      // Not ours to read: libcurl's own variable.
      {{{"ALL_PROXY", "a"}, {"all_proxy", "a"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : c.variables) entries.push_back(name + "=" + value);
    ProxyEnvironment got = read_proxy_environment(Environment(entries));
    std::string label;
    for (const std::string& entry : entries) label += entry + " ";
    SCOPED_TRACE(label);
    EXPECT_EQ(got.http_proxy, c.expected.http_proxy);
    EXPECT_EQ(got.https_proxy, c.expected.https_proxy);
    EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
    EXPECT_EQ(got.cgi, c.expected.cgi);
  }
}

TEST(SelectProxyTest, Table) {
  const ProxyEnvironment both{.http_proxy = "http://hp:3128", .https_proxy = "http://sp:3129"};
  auto with_no_proxy = [&](std::string list) {
    ProxyEnvironment environment = both;
    environment.no_proxy = std::move(list);
    return environment;
  };
  struct Case {
    const char* scheme;
    const char* host;
    long port;
    ProxyEnvironment environment;
    const char* expected;  // nullptr: fails
  };
  const Case cases[] = {
      {"https", "o1.example.com", 443, {}, ""},
      {"https", "o1.example.com", 443, both, "http://sp:3129"},
      {"http", "o1.example.com", 80, both, "http://hp:3128"},
      {"https", "o1.example.com", 443, {.http_proxy = "http://hp:3128"}, ""},
      {"http", "o1.example.com", 80, {.https_proxy = "http://sp:3129"}, ""},
      {"HTTPS", "O1.Example.COM", 443, both, "http://sp:3129"},
      {"https", "o1.example.com", 443, {.https_proxy = "sp:3129"}, "http://sp:3129"},
      {"https", "o1.example.com", 443, {.https_proxy = "socks5h://sp:1080"}, "socks5h://sp:1080"},
      // Loopback and localhost never go through a proxy.
      {"https", "localhost", 443, both, ""},
      {"http", "LocalHost", 80, both, ""},
      {"http", "127.0.0.1", 8080, both, ""},
      {"http", "127.45.6.7", 80, both, ""},
      {"http", "::1", 80, both, ""},
      {"http", "::ffff:127.0.0.1", 80, both, ""},
      {"http", "128.0.0.1", 80, both, "http://hp:3128"},
      {"http", "localhost.example.com", 80, both, "http://hp:3128"},
      // no_proxy forms.
      {"https", "o1.example.com", 443, with_no_proxy("*"), ""},
      {"https", "o1.example.com", 443, with_no_proxy("example.com"), ""},
      {"https", "example.com", 443, with_no_proxy("example.com"), ""},
      {"https", "o1.example.com", 443, with_no_proxy(".example.com"), ""},
      {"https", "example.com", 443, with_no_proxy(".example.com"), "http://sp:3129"},
      {"https", "o1.example.com", 443, with_no_proxy("*.example.com"), ""},
      {"https", "badexample.com", 443, with_no_proxy("example.com"), "http://sp:3129"},
      {"https", "o1.example.com", 443, with_no_proxy(" other.org , EXAMPLE.com "), ""},
      {"https", "o1.example.com", 443, with_no_proxy(",,"), "http://sp:3129"},
      {"https", "o1.example.com", 443, with_no_proxy("example.com:443"), ""},
      {"https", "o1.example.com", 8443, with_no_proxy("example.com:443"), "http://sp:3129"},
      {"http", "10.1.2.3", 80, with_no_proxy("10.1.2.3"), ""},
      {"http", "10.1.2.4", 80, with_no_proxy("10.1.2.3"), "http://hp:3128"},
      {"http", "10.1.2.3", 80, with_no_proxy("10.1.2.3:80"), ""},
      {"http", "10.1.2.3", 81, with_no_proxy("10.1.2.3:80"), "http://hp:3128"},
      {"http", "10.200.0.9", 80, with_no_proxy("10.0.0.0/8"), ""},
      {"http", "11.0.0.1", 80, with_no_proxy("10.0.0.0/8"), "http://hp:3128"},
      {"http", "192.168.5.1", 80, with_no_proxy("192.168.4.0/23"), ""},
      {"http", "192.168.6.1", 80, with_no_proxy("192.168.4.0/23"), "http://hp:3128"},
      {"http", "2001:db8::5", 80, with_no_proxy("2001:db8::/32"), ""},
      {"http", "2001:db9::5", 80, with_no_proxy("2001:db8::/32"), "http://hp:3128"},
      {"http", "2001:db8::5", 80, with_no_proxy("2001:db8::5"), ""},
      {"http", "2001:db8::5", 8080, with_no_proxy("[2001:db8::5]:8080"), ""},
      {"http", "2001:db8::5", 80, with_no_proxy("[2001:db8::5]:8080"), "http://hp:3128"},
      {"http", "10.1.2.3", 80, with_no_proxy("10.0.0.0/33"), "http://hp:3128"},  // not a range
      // A CGI process refuses every http exchange while http_proxy names a
      // proxy, even one that would be reached directly...
      {"http", "o1.example.com", 80, {.http_proxy = "http://hp:3128", .cgi = true}, nullptr},
      {"http", "127.0.0.1", 80, {.http_proxy = "http://hp:3128", .cgi = true}, nullptr},
      {"http", "o1.example.com", 80, {.http_proxy = "http://hp:3128", .no_proxy = "*", .cgi = true}, nullptr},
      // ...but not without one, nor for https.
      {"http", "o1.example.com", 80, {.cgi = true}, ""},
      {"https", "o1.example.com", 443, {.https_proxy = "http://sp:3129", .cgi = true}, "http://sp:3129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + ":" + std::to_string(c.port) +
                 " no_proxy=" + c.environment.no_proxy + (c.environment.cgi ? " cgi" : ""));
    std::expected<std::string, Error> got = select_proxy(c.scheme, c.host, c.port, c.environment);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().text().find("REQUEST_METHOD"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// "inbox.test" resolves nowhere; only the proxy (which maps every name to
// 127.0.0.1) can reach the server under it, so a response proves the path.
TEST_F(HttpClientTest, HttpGoesThroughTheProxyFromTheEnvironment) {
  TestServer server({"--status", "202"});
  TestServer proxy({}, "test_proxy.py");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string http_proxy = "HTTP_PROXY=127.0.0.1:" + std::to_string(proxy.port());
  // Upper case first for no_proxy too (libcurl alone would read the lower).
  std::string url = server.url("/api/42/envelope/", "inbox.test");
  {
    HttpClient http({.environment = environment_of({http_proxy, "NO_PROXY=example.org", "no_proxy=inbox.test"})},
                    platform());
    std::expected<HttpResponse, Error> response = http.send(upload(url));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 202);
  }
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "POST");
  EXPECT_EQ(proxy.requests()[0].target, url);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "inbox.test:" + std::to_string(server.port()));

  // As a CGI program the same exchange fails before reaching the proxy.
  HttpClient cgi({.environment = environment_of({http_proxy, "REQUEST_METHOD=POST"})}, platform());
  std::expected<HttpResponse, Error> refused = cgi.send(upload(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(proxy.request_count(), 1u);

  // A domain in NO_PROXY is reached directly. The name is one that libcurl
  // resolves itself, to loopback, so that no lookup leaves the process; the
  // proxy would take it too.
  HttpClient direct({.environment = environment_of({http_proxy, "NO_PROXY=example.org,.localhost"})}, platform());
  std::expected<HttpResponse, Error> reached = direct.send(upload(server.url("/api/42/envelope/", "inbox.localhost")));
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(reached->status, 202);
  EXPECT_EQ(proxy.request_count(), 1u);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("Host"), "inbox.localhost:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, LibcurlsOwnProxyVariablesAreNotObeyed) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test_support::LoopbackPort dead_proxy(/*listening=*/false);
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
  // libcurl would use these; loopback is never proxied, and ALL_PROXY is not ours.
  HttpClient http({.environment = environment_of({"http_proxy=" + proxy, "ALL_PROXY=" + proxy})}, platform());

  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- TLS ------------------------------------------------------------------

class TlsTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    char base[] = "/tmp/logreport-tls-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    dir_ = base;
    // A CA, a server certificate it signs for the loopback names, one it
    // signs for another name, and a second CA nobody trusts.
    std::string script = "cd " + dir_ + " && " + R"(
      key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
      ca() { openssl req -x509 $key -keyout $1.key -out $1.pem -days 2 -subj /CN=$1 \
               -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; }
      leaf() { openssl req $key -keyout $1.key -out $1.csr -subj /CN=$1 &&
               printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2" > $1.ext &&
               openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
                 -extfile $1.ext -out $1.pem; }
      ca ca && ca other-ca &&
      leaf server DNS:localhost,DNS:inbox.test,IP:127.0.0.1 &&
      leaf wrong DNS:wrong.example
    )";
    ASSERT_EQ(std::system(("(" + script + ") >" + dir_ + "/openssl.log 2>&1").c_str()), 0)
        << "openssl failed; see " << dir_ << "/openssl.log";
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string file(const char* name) { return dir_ + "/" + name; }
  static std::vector<std::string> serve(const char* leaf) {
    return {"--tls-cert", file((std::string(leaf) + ".pem").c_str()), "--tls-key",
            file((std::string(leaf) + ".key").c_str())};
  }
  static inline std::string dir_;
};

TEST_F(TlsTest, TrustsTheRootsNamedByTheEnvironmentOrTheSettings) {
  TestServer server(serve("server"));
  ASSERT_TRUE(server.ok()) << server.error();
  {
    HttpClient http({.environment = environment_of({"SSL_CERT_FILE=" + file("ca.pem")})}, platform());
    std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
  }
  // The settings' bundle wins over the environment's.
  HttpClient http({.environment = environment_of({"SSL_CERT_FILE=" + file("other-ca.pem")}), .ca_certs = file("ca.pem")},
                  platform());
  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/", "localhost")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].body, test_support::body_bytes(upload("").body));
}

TEST_F(TlsTest, RefusesUntrustedCertificatesAndWrongNames) {
  TestServer good(serve("server"));
  TestServer wrong(serve("wrong"));
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_TRUE(wrong.ok()) << wrong.error();
  struct Case {
    const char* name;
    const char* trusted;
    std::string url;
  };
  const Case cases[] = {
      {"untrusted: another CA", "other-ca.pem", good.url("/api/42/envelope/")},
      {"untrusted: the system's roots", nullptr, good.url("/api/42/envelope/")},
      {"wrong host name", "ca.pem", wrong.url("/api/42/envelope/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http({.timeout = milliseconds(5000),
                     .environment = environment_of(c.trusted ? std::vector<std::string>{"SSL_CERT_FILE=" + file(c.trusted)}
                                                             : std::vector<std::string>{})}, platform());
    std::expected<HttpResponse, Error> response = http.send(upload(c.url));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().text().starts_with("HTTP exchange failed: ")) << response.error().text();
  }
  EXPECT_EQ(good.request_count(), 0u);
  EXPECT_EQ(wrong.request_count(), 0u);
}

TEST_F(TlsTest, HttpsTunnelsThroughTheProxy) {
  TestServer server(serve("server"));
  TestServer proxy({}, "test_proxy.py");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // HTTP_PROXY is the other scheme's: not used.
  HttpClient http({.environment = environment_of({"https_proxy=http://127.0.0.1:" + std::to_string(proxy.port()),
                                                  "HTTP_PROXY=http://127.0.0.1:1"}),
                   .ca_certs = file("ca.pem")}, platform());

  std::expected<HttpResponse, Error> response = http.send(upload(server.url("/api/42/envelope/", "inbox.test")));

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Length"), "0");  // the server's, not the proxy's
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "inbox.test:" + std::to_string(server.port()));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/42/envelope/");
}

// A hop's proxy is chosen by its own address: a redirect from http to https
// goes through the https proxy, as any https address does.
TEST_F(TlsTest, ARedirectToHttpsGoesThroughTheHttpsProxy) {
  TestServer secure(serve("server"));
  ASSERT_TRUE(secure.ok()) << secure.error();
  TestServer plain({"--redirect", "307", "--redirect-to",
                    "https://inbox.test:" + std::to_string(secure.port()) + "/final/"});
  TestServer http_proxy({}, "test_proxy.py");
  TestServer https_proxy({}, "test_proxy.py");
  ASSERT_TRUE(plain.ok() && http_proxy.ok() && https_proxy.ok());
  HttpClient http({.environment = environment_of({"HTTP_PROXY=http://127.0.0.1:" + std::to_string(http_proxy.port()),
                                                  "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(https_proxy.port())}),
                   .ca_certs = file("ca.pem")}, platform());

  std::expected<HttpResponse, Error> response = http.send(upload(plain.url("/api/42/envelope/", "inbox.test")));

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(http_proxy.request_count(), 1u);
  ASSERT_EQ(https_proxy.request_count(), 1u);
  EXPECT_EQ(https_proxy.requests()[0].method, "CONNECT");
  ASSERT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(secure.requests()[0].path, "/final/");
}

// The body holds the DSN and X-Sentry-Auth the secret: an https exchange is
// never redirected to http, and the redirect it was refused is its
// response. Within https, and from http to https, redirects are followed.
// A redirect stays with the service: only to the same scheme, host and port,
// or from http to https on the same host. Any other is the response.
TEST_F(TlsTest, RedirectsStayOnTheHostAndNeverLeaveHttps) {
  TestServer plain;
  TestServer secure(serve("server"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(secure.ok()) << secure.error();
  auto redirecting = [](std::vector<std::string> args, const std::string& to) {
    args.insert(args.end(), {"--redirect", "307", "--redirect-to", to, "--header", "Retry-After: 9"});
    return args;
  };
  TestServer https_to_http(redirecting(serve("server"), plain.url("/open/")));
  TestServer https_to_https(redirecting(serve("server"), secure.url("/final/")));
  TestServer https_to_itself(redirecting(serve("server"), "https://127.0.0.1:{port}/final/"));
  TestServer http_to_https(redirecting({}, secure.url("/final/")));
  TestServer http_to_https_elsewhere(redirecting({}, secure.url("/final/", "localhost")));
  for (const TestServer* server : {&https_to_http, &https_to_https, &https_to_itself, &http_to_https,
                                   &http_to_https_elsewhere}) {
    ASSERT_TRUE(server->ok()) << server->error();
  }
  struct Case {
    const char* name;
    std::string url;
    long status;
    std::size_t plain_requests, secure_requests;
    bool from_redirecting_server = false;  // the answer holds its Retry-After
  };
  const Case cases[] = {
      {"https to http", https_to_http.url("/api/42/envelope/"), 307, 0, 0},
      {"https to https, another port", https_to_https.url("/api/42/envelope/"), 307, 0, 0},
      {"https to https, the same host and port", https_to_itself.url("/api/42/envelope/"), 200, 0, 0, true},
      {"http to https, the same host", http_to_https.url("/api/42/envelope/"), 200, 0, 1},
      {"http to https, another host", http_to_https_elsewhere.url("/api/42/envelope/"), 307, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret's spelling in X-Sentry-Auth: the dump masks it.
    HttpClient http({.debug = {.dump = true},
                     .secrets = secret_spellings("s3cr3t"),
                     .environment = environment_of({"SSL_CERT_FILE=" + file("ca.pem")})}, platform());
    const auto [response, written] = send_capturing_stderr(http, upload(c.url));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("Retry-After"), c.status == 307 || c.from_redirecting_server
                                                   ? std::optional<std::string_view>("9")
                                                   : std::nullopt);
    EXPECT_EQ(plain.request_count(), c.plain_requests);
    EXPECT_EQ(secure.request_count(), c.secure_requests);
    EXPECT_EQ(written.find("s3cr3t"), std::string::npos) << written;
    EXPECT_NE(written.find(c.status == 307 ? "HTTP/1.1 307 Temporary Redirect\r\n" : "HTTP/1.1 200 OK\r\n"),
              std::string::npos)
        << written;
  }
}

// The proxy's answer to CONNECT is not the service's: a refused tunnel, or a
// TLS failure behind an opened one, fails the exchange, and nothing the
// proxy said is taken as a response (its rate-limit header included), nor
// shown by the debug layer.
TEST_F(TlsTest, AFailedTunnelIsNoResponse) {
  TestServer server(serve("server"));
  TestServer refusing({"--refuse-connect", "403", "--refuse-header", "X-Sentry-Rate-Limits: 60"}, "test_proxy.py");
  TestServer opening({}, "test_proxy.py");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(refusing.ok()) << refusing.error();
  ASSERT_TRUE(opening.ok()) << opening.error();
  struct Case {
    const char* name;
    int proxy_port;
    std::string trusted;
  };
  const Case cases[] = {
      {"tunnel refused", refusing.port(), file("ca.pem")},
      {"tunnel opened, certificate untrusted", opening.port(), file("other-ca.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http({.debug = {.dump = true, .trace = true},
                     .environment = environment_of({"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(c.proxy_port)}),
                     .ca_certs = c.trusted}, platform());
    const auto [response, written] = send_capturing_stderr(http, upload(server.url("/api/42/envelope/", "inbox.test")));
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_TRUE(response.error().text().starts_with("HTTP exchange failed: ")) << response.error().text();
    EXPECT_EQ(written, "");
  }
  EXPECT_EQ(refusing.request_count(), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- The debug layer -------------------------------------------------------

TEST_F(HttpClientTest, DebugLayerWritesDumpsAndTraceWithTheSecretMasked) {
  TestServer server({"--status", "200", "--header", "X-Echo: s3cr3t", "--body", "{\"id\":\"s3cr3t\"}"});
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http({.debug = {.dump = true, .trace = true}, .secrets = secret_spellings("s3cr3t")}, platform());
  UploadRequest request = upload(server.url("/api/42/envelope/", "localhost"), "body with s3cr3t");
  const auto [first_response, first] = send_capturing_stderr(http, request);
  ASSERT_TRUE(first_response) << first_response.error().text();
  const auto [second_response, second] = send_capturing_stderr(http, request);
  ASSERT_TRUE(second_response) << second_response.error().text();

  EXPECT_EQ(first.find("s3cr3t"), std::string::npos) << first;
  std::string port = std::to_string(server.port());
  std::size_t request_line = first.find("POST /api/42/envelope/ HTTP/1.1\r\n");
  std::size_t dns = first.find("* DNS localhost:" + port + " → [");
  std::size_t connection = first.find("* Connection local=127.0.0.1:");
  std::size_t status_line = first.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(request_line, std::string::npos) << first;
  ASSERT_NE(dns, std::string::npos) << first;
  ASSERT_NE(connection, std::string::npos) << first;
  ASSERT_NE(status_line, std::string::npos) << first;
  EXPECT_LT(request_line, dns);
  EXPECT_LT(dns, connection);
  EXPECT_LT(connection, status_line);
  EXPECT_NE(first.find("127.0.0.1]\n", dns), std::string::npos) << first;
  EXPECT_NE(first.find(" remote=127.0.0.1:" + port + "\n", connection), std::string::npos) << first;
  // Headers libcurl adds are in the dump, and the body follows a blank line.
  EXPECT_NE(first.find("Host: localhost:" + port + "\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: 16\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("X-Sentry-Auth: Sentry sentry_version=7, sentry_key=public, sentry_secret=********\r\n"),
            std::string::npos);
  EXPECT_NE(first.find("\r\n\r\nbody with ********\n"), std::string::npos) << first;
  EXPECT_NE(first.find("X-Echo: ********\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n{\"id\":\"********\"}\n")) << first;

  // The second exchange reuses the idle connection: no lookup.
  EXPECT_EQ(second.find("s3cr3t"), std::string::npos) << second;
  EXPECT_EQ(second.find("* DNS"), std::string::npos) << second;
  std::size_t reused = second.find(" (reused) (idle ");
  ASSERT_NE(reused, std::string::npos) << second;
  EXPECT_NE(second.find("s)\n", reused), std::string::npos) << second;
  EXPECT_EQ(server.requests()[1].connection, server.requests()[0].connection);
}

// The trace lines name the request's host even when the lookup was the
// proxy's, and are masked as the dumps are: a host name can hold the secret.
TEST_F(HttpClientTest, DebugLayerNamesTheRequestsHostThroughAProxy) {
  TestServer server;
  TestServer proxy({}, "test_proxy.py");
  ASSERT_TRUE(server.ok() && proxy.ok()) << server.error() << proxy.error();
  const auto [response, written] =
      send_through_proxy({.debug = {.dump = true, .trace = true}, .secrets = secret_spellings("inbox")}, server, proxy,
                         "http://localhost:");
  ASSERT_TRUE(response) << response.error().text();
  const std::string port = std::to_string(server.port());
  // The proxy's name, localhost, may give ::1 as well; the proxy listens on
  // 127.0.0.1 only, so that is where the socket that connects goes.
  EXPECT_TRUE(std::regex_search(written, std::regex("\\* DNS \\*{8}\\.test:" + port +
                                                    " → \\[(::1 )?127\\.0\\.0\\.1\\]\n\\* Connection local=127\\.0\\.0\\.1:"
                                                    "[0-9]+ remote=127\\.0\\.0\\.1:" + std::to_string(proxy.port()) + "\n")))
      << written;
}

// The dump reads nothing the exchange would not: it shows the body as far as
// the exchange read it (16,384 bytes at most), then says what it left out.
// The body stays the sender's to read, and a server that stalls after those
// bytes stalls nobody.
TEST_F(HttpClientTest, DebugLayerShowsTheBodyAsTheExchangeReadsIt) {
  const std::string read(16384, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tail;  // how the written text ends
  };
  const Case cases[] = {
      {"short body", {"--body", "short"}, "\r\n\r\nshort\n"},
      {"20,000 bytes", {"--body-size", "20000"}, "\r\n\r\n" + read + "\n[3616 bytes of the body not shown]\n"},
      {"16,384 bytes, then a stall",
       {"--body-size", "1000000", "--stall-after", "16384"},
       "\r\n\r\n" + read + "\n[983616 bytes of the body not shown]\n"},
      {"chunked without end",
       {"--chunked", "--body-size", "1000000000000"},
       "\r\n\r\n" + read + "\n[the rest of the body not shown; its length is not declared]\n"},
      {"cut short", {"--body-size", "5000", "--close-after", "1000"},
       "\r\n\r\n" + read.substr(0, 1000) + "\n[4000 bytes of the body not shown]\n"},
      // A followed redirect's body is read by libcurl alone, and never shown.
      {"redirected", {"--redirect", "307", "--body", "moved"},
       "\r\nContent-Length: 5\r\n\r\n[5 bytes of the body not shown]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.args);
    ASSERT_TRUE(server.ok()) << server.error();
    HttpClient http({.timeout = milliseconds(5000), .debug = {.dump = true}}, platform());
    auto start = steady_clock::now();
    const auto [response, written] = send_capturing_stderr(http, upload(server.url("/api/42/envelope/")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_LT(seconds_since(start), 3.0);
    if (std::string(c.name) == "redirected") {
      const std::size_t redirect = written.find("HTTP/1.1 307 Temporary Redirect\r\n");
      ASSERT_NE(redirect, std::string::npos) << written;
      const std::size_t final_request = written.find("POST /redirected HTTP/1.1\r\n");
      ASSERT_NE(final_request, std::string::npos) << written;
      EXPECT_EQ(written.substr(final_request - c.tail.size(), c.tail.size()), c.tail) << written;
      EXPECT_TRUE(written.ends_with("\r\n\r\nmoved\n")) << written;
    } else {
      EXPECT_TRUE(written.ends_with(c.tail)) << written.substr(0, 400) << "..."
                                             << written.substr(written.size() - std::min<std::size_t>(100, written.size()));
    }
  }
}

// The envelope header carries the DSN inside a JSON string, where a secret
// with "<", "&", quotes or control bytes is written escaped: that spelling
// is masked too.
TEST_F(HttpClientTest, DebugLayerMasksTheSecretAsJsonWritesIt) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string secret = "a<b&\"c\td";
  const std::string escaped = "a\\u003cb\\u0026\\\"c\\td";
  HttpClient http({.debug = {.dump = true}, .secrets = secret_spellings(secret)}, platform());
  UploadRequest request = upload(server.url("/api/42/envelope/"),
                                 "{\"dsn\":\"http://k:" + escaped + "@127.0.0.1/1\"}\n");
  const auto [response, dump] = send_capturing_stderr(http, request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(dump.find(escaped), std::string::npos) << dump;
  EXPECT_NE(dump.find("{\"dsn\":\"http://k:********@127.0.0.1/1\"}"), std::string::npos) << dump;
}

// Each allocation of one exchange with the whole debug layer on fails in
// turn. Nothing escapes send (it would end the test process); the answer is
// either the whole response or an error; and the debug output is either
// whole or absent, never half made.
TEST_F(HttpClientTest, AnAllocationThatFailsNeverEscapesNorHalfWritesTheDump) {
  TestServer server({"--status", "429", "--header", "Retry-After: 7", "--body", "busy"});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string url = server.url("/api/42/envelope/", "localhost");
  const UploadRequest request = upload(url, "body with s3cr3t");
  long count = 0;
  {
    HttpClient http({.debug = {.dump = true, .trace = true}, .secrets = secret_spellings("s3cr3t")}, platform());
    CapturedStderr captured;
    test_support::fail_allocation(1 << 30);
    ASSERT_TRUE(http.send(request));
    count = test_support::stop_failing();
  }
  ASSERT_GT(count, 20);
  int failed = 0, dropped = 0, whole = 0;
  for (long n = 1; n <= count; ++n) {
    HttpClient http({.debug = {.dump = true, .trace = true}, .secrets = secret_spellings("s3cr3t")}, platform());
    CapturedStderr captured;
    test_support::fail_allocation(n);
    std::expected<HttpResponse, Error> response = http.send(request);
    test_support::stop_failing();
    const std::string text = captured.text();
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
    if (!response) {
      ++failed;
      EXPECT_TRUE(response.error().is_out_of_memory()) << response.error().text();
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(response->status, 429);
    EXPECT_EQ(response->header("Retry-After"), "7");
    if (text.empty()) {
      ++dropped;
      continue;
    }
    ++whole;
    EXPECT_TRUE(text.starts_with("POST /api/42/envelope/ HTTP/1.1\r\n")) << text;
    EXPECT_NE(text.find("\r\n\r\nbody with ********\n* DNS localhost:"), std::string::npos) << text;
    EXPECT_NE(text.find("]\n* Connection local=127.0.0.1:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\nbusy\n")) << text;
  }
  // The failures reached all three outcomes: a header line that could not
  // be kept, a dump that could not be made, and allocations whose failure
  // was absorbed (as a missing idle time or a fallback).
  EXPECT_GT(failed, 0);
  EXPECT_GT(dropped, 0);
  std::cout << "[ counted  ] " << count << " allocations: " << failed << " failed exchanges, " << dropped
            << " dropped dumps, " << whole << " whole\n";
}

// The proxy's password, as written in its address and decoded, and the Basic
// credential libcurl sends it in Proxy-Authorization, are masked like the
// DSN's secret.
TEST_F(HttpClientTest, DebugLayerMasksTheProxysCredentials) {
  TestServer server;
  TestServer proxy({}, "test_proxy.py");
  ASSERT_TRUE(server.ok() && proxy.ok()) << server.error() << proxy.error();
  const auto [response, written] = send_through_proxy({.debug = {.dump = true, .trace = true}}, server, proxy,
                                                      "http://agent:pr%40xyS3cret@127.0.0.1:");
  ASSERT_TRUE(response) << response.error().text();
  // What the proxy was sent, and what the dump must not show of it.
  const std::optional<std::string> sent = proxy.requests().at(0).header("Proxy-Authorization");
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->starts_with("Basic ")) << *sent;
  for (const std::string& secret : {sent->substr(6), std::string("pr%40xyS3cret"), std::string("pr@xyS3cret")}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in\n" << written;
  }
  EXPECT_NE(written.find("\r\nProxy-Authorization: Basic ********\r\n"), std::string::npos) << written;
}

// The request dump shows a large body whole, as it went out, with the secret
// masked in each of its spellings wherever it stands, also where libcurl
// handed the body over in pieces that cut through it.
TEST_F(HttpClientTest, DebugLayerShowsALargeRequestBodyWhole) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string secret = "s3<r3t";
  const std::string escaped = "s3\\u003cr3t";
  std::string body(3'000'000, 'b');
  std::string expected = body;
  // Near the start, across 64 KiB and 1 MiB steps, and at the very end.
  for (const std::size_t at : {100u, 65'533u, 1'048'570u, 2'999'990u}) {
    const std::string& spelling = at % 2 ? secret : escaped;
    body.replace(at, spelling.size(), spelling);
    expected.replace(at, spelling.size(), std::string(spelling.size(), '\0'));
  }
  // The masked body: every spelling replaced by the mask.
  std::string masked;
  for (std::size_t i = 0; i < expected.size();) {
    if (expected[i] == '\0') {
      masked += "********";
      while (i < expected.size() && expected[i] == '\0') ++i;
    } else {
      masked += expected[i++];
    }
  }
  HttpClient http({.debug = {.dump = true}, .secrets = secret_spellings(secret)}, platform());
  const auto [response, dump] = send_capturing_stderr(http, upload(server.url("/api/42/envelope/"), body));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(dump.find("s3<r"), std::string::npos) << "a secret is shown";
  EXPECT_EQ(dump.find("s3\\u003c"), std::string::npos) << "an escaped secret is shown";
  const std::size_t start = dump.find("\r\n\r\n") + 4;
  EXPECT_TRUE(dump.compare(start, masked.size() + 1, masked + "\n") == 0) << "the dump's body is not the body, masked";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, body) << "the body itself went out unmasked";
}

TEST_F(HttpClientTest, DebugLayerShowsOnlyWhatIsSwitchedOnAndNothingWithoutResponse) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test_support::LoopbackPort refusing(/*listening=*/false);
  struct Case {
    const char* name;
    HttpDebug debug;
    std::string url;
    bool dump_expected;
    bool trace_expected;
  };
  const Case cases[] = {
      {"dump only", {.dump = true}, server.url("/api/42/envelope/"), true, false},
      {"trace only", {.trace = true}, server.url("/api/42/envelope/"), false, true},
      {"off", {}, server.url("/api/42/envelope/"), false, false},
      {"no response", {.dump = true, .trace = true},
       "http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/42/envelope/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http({.debug = c.debug}, platform());
    const std::string text = send_capturing_stderr(http, upload(c.url)).written;
    EXPECT_EQ(text.find("POST /api/42/envelope/ HTTP/1.1") != std::string::npos, c.dump_expected) << text;
    EXPECT_EQ(text.find("* Connection local=") != std::string::npos, c.trace_expected) << text;
    if (!c.dump_expected && !c.trace_expected) {
      EXPECT_EQ(text, "");
    }
  }
}

// The one judgement of what an exchange came to, on the facts its last
// transfer ended with.
TEST(ExchangeEndTest, AResponseIsWhatHasAFinalStatusThatStands) {
  struct Case {
    const char* what;
    TransferEnd facts;
    ExchangeEnd end;
  };
  const std::vector<Case> cases = {
      {"read to its end", {.completed = true, .status = 200, .headers_complete = true}, ExchangeEnd::kWhole},
      {"no connection", {}, ExchangeEnd::kNoResponse},
      {"out of time before any answer", {.out_of_time = true}, ExchangeEnd::kNoResponse},
      {"out of time in the body", {.out_of_time = true, .status = 200, .headers_complete = true},
       ExchangeEnd::kBodyCut},
      {"the body's limit or a reset", {.status = 429, .headers_complete = true}, ExchangeEnd::kBodyCut},
      {"the client's bound inside the header block", {.status = 429, .header_bound = true}, ExchangeEnd::kHeadCut},
      {"the client's bound in the trailers", {.status = 200, .headers_complete = true, .header_bound = true},
       ExchangeEnd::kHeadCut},
      {"libcurl refuses a long line", {.line_refused = true, .status = 429}, ExchangeEnd::kHeadCut},
      {"libcurl runs out of memory in the body", {.line_refused = true, .status = 200, .headers_complete = true},
       ExchangeEnd::kBodyCut},
      {"a bound inside an interim response", {.status = 100, .header_bound = true}, ExchangeEnd::kNoResponse},
      {"a refusal before any status", {.line_refused = true}, ExchangeEnd::kNoResponse},
      {"a header line not kept", {.status = 200, .headers_complete = true, .header_failed = true},
       ExchangeEnd::kNoResponse},
      {"one redirect too many", {.status = 307, .headers_complete = true, .too_many_redirects = true},
       ExchangeEnd::kNoResponse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_end(c.facts), c.end) << c.what;
  }
}

}  // namespace
}  // namespace report

