// A real HTTP/1.1 server on a loopback ephemeral port, for tests: a child
// process running tests/support/test_server.py (or test_proxy.py), started
// by the constructor and killed by its process id in the destructor.
//
//   TestServer server({"--status", "429", "--header", "Retry-After: 120"});
//   ASSERT_TRUE(server.ok()) << server.error();
//   ... send to server.url("/api/42/envelope/") ...
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
//   std::vector<RecordedRequest> got = server.requests();
//   EXPECT_EQ(got[0].method, "POST");
//   EXPECT_EQ(got[0].header("Content-Length"), "123");
//
// The arguments are the script's response options (see the top of
// test_server.py): --status, --header, --filler-headers, --body, --body-size, --delay-ms,
// --drip-bytes/--drip-interval-ms, --hold, --hang, --drop, --close-after,
// --reset-after, --stall-after, --chunked, --endless-trailers,
// --redirect/--redirect-to/--redirect-count, --script JSON,
// --tls-cert/--tls-key. Every request is recorded byte for byte; requests()
// reads the records back in order of arrival. With the default answer (200,
// empty body) write `TestServer server;` (`server({})` is ambiguous).
//
// A test that needs the server to sit in an exchange waits for the event, not
// a clock: with --hold (or "hold": true in a --script step) the request is
// recorded and its answer held until release() lets it go.
//
//   TestServer server({"--hold"});
//   ... hand the request over ...
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));  // in, unanswered
//   ... whatever must happen while the exchange is open ...
//   server.release();
//
// The proxy: TestServer proxy({}, "test_proxy.py"); it takes every host name
// to mean 127.0.0.1 and records the head of each connection's first request.
//
// The child is also told to exit when its stdin (a pipe from this process)
// closes, so a test process that dies does not leave servers behind.
// Needs LOGREPORT_SOURCE_DIR (every logreport_test target defines it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef LOGREPORT_SOURCE_DIR
#error "test_server.h needs LOGREPORT_SOURCE_DIR"
#endif

extern char** environ;

namespace test_support {

inline std::string lower_ascii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

struct RecordedRequest {
  std::string method;  // "POST"
  std::string target;  // as on the request line (absolute form through a proxy)
  std::string path;    // the target without scheme and authority
  std::string version; // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;
  int connection = 0;  // the server's connection number: equal numbers, one connection

  // The first header named `name` (without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (lower_ascii(key) == lower_ascii(name)) return value;
    }
    return std::nullopt;
  }
  // How many header lines are named `name`.
  std::size_t header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
      return lower_ascii(h.first) == lower_ascii(name);
    }));
  }

  static RecordedRequest parse(std::string raw, int connection) {
    RecordedRequest request;
    request.connection = connection;
    std::size_t head_end = raw.find("\r\n\r\n");
    std::string_view head(raw.data(), head_end == std::string::npos ? raw.size() : head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    request.method = std::string(line.substr(0, first));
    if (first != std::string_view::npos) {
      request.target = std::string(line.substr(first + 1, second - first - 1));
      if (second != std::string_view::npos) request.version = std::string(line.substr(second + 1));
    }
    request.path = request.target;
    if (std::size_t scheme = request.path.find("://"); scheme != std::string::npos) {
      std::size_t slash = request.path.find('/', scheme + 3);
      request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
    }
    while (line_end != std::string_view::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view header = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
      std::size_t colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
    }
    // The body is what follows the head, moved rather than copied: it can
    // be a hundred megabytes.
    if (head_end != std::string::npos) {
      raw.erase(0, head_end + 4);
      request.body = std::move(raw);
    }
    return request;
  }
};

class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args = {}, std::string script = "test_server.py",
                      std::chrono::milliseconds start_deadline = std::chrono::seconds(10)) {
    tls_ = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
    char base[] = "/tmp/logreport-test-server-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = base;
    std::filesystem::create_directory(records_dir());

    // -S: the servers need the standard library alone, and site's start-up
    // hooks (.pth files) can cost more than the server's own start.
    std::vector<std::string> argv_text = {"/usr/bin/python3", "-S",
                                          std::string(LOGREPORT_SOURCE_DIR) + "/tests/support/" + script,
                                          "--record", records_dir(), "--exit-on-stdin-eof"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Under qemu-user a child spawned while other threads run can hang in
    // the emulator before it gets to the exec; another spawn goes through.
    // A child that did exec and printed nothing is an error at once.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      error_.clear();
      if (!spawn(argv_text)) return;
      read_port(start_deadline);
      if (error_.empty() || child_has_exec()) return;
      stop();
    }
  }

  ~TestServer() {
    stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the server did not start, with what it wrote to stderr.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT" + path ("https" when started with --tls-cert).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  // A DSN naming this server: "http://USERINFO@127.0.0.1:PORT/PROJECT".
  std::string dsn(std::string_view userinfo = "pub", std::string_view project = "1",
                  std::string_view host = "127.0.0.1") const {
    std::string text = url("/" + std::string(project), host);
    return text.insert(text.find("//") + 2, std::string(userinfo) + "@");
  }

  // The requests recorded so far, in order of arrival.
  std::vector<RecordedRequest> requests() const {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(records_dir(), ignored)) {
      if (entry.path().filename().string().front() != '.') files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<RecordedRequest> result;
    for (const auto& file : files) {
      // Read in one piece: a record can hold a body of a hundred megabytes.
      std::ifstream in(file, std::ios::binary | std::ios::ate);
      std::string raw(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
      in.seekg(0);
      in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
      std::string name = file.filename().string();  // NNNNNN-cCCCC.http
      int connection = std::atoi(name.substr(name.find("-c") + 2).c_str());
      result.push_back(RecordedRequest::parse(std::move(raw), connection));
    }
    return result;
  }

  // Waits until at least `count` requests are recorded; false at the deadline.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (request_count() < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Lets the next `count` held answers go, in order of arrival. False when
  // the server is gone (which must not end the test with SIGPIPE).
  bool release(int count = 1) const {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "release\n";
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const ssize_t written = write(stdin_fd_, lines.data(), lines.size());
    if (written < 0 && errno == EPIPE) {
      const timespec now{};
      sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return written == static_cast<ssize_t>(lines.size());
  }

  std::size_t request_count() const {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(records_dir(), ignored)) {
      if (entry.path().filename().string().front() != '.') ++count;
    }
    return count;
  }

 private:
  std::string records_dir() const { return dir_ + "/requests"; }

  bool spawn(std::vector<std::string> argv_text) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error_ = std::string("pipe2: ") + std::strerror(errno);
      return false;
    }
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::string stderr_path = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      error_ = std::string("posix_spawn: ") + std::strerror(spawned);
      return false;
    }
    return true;
  }

  // Kills the child and waits for it; closes the pipes.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
  }

  // The child runs python now, not the program that spawned it.
  bool child_has_exec() const {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    return !error && exe.filename().string().starts_with("python");
  }

  void read_port(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        fail("no port within the deadline (the child runs " + child_program() + ")");
        return;
      }
      char buffer[256];
      ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
      if (got <= 0) {
        fail("the server exited before printing its port");
        return;
      }
      line.append(buffer, static_cast<std::size_t>(got));
    }
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) fail("bad port line: " + line);
  }

  // What the child process runs now: python, or still the program that
  // spawned it when it never got as far as the exec.
  std::string child_program() const {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    return error ? "an unknown program: " + error.message() : exe.string();
  }

  void fail(std::string why) {
    std::ifstream in(dir_ + "/stderr");
    std::stringstream text;
    text << in.rdbuf();
    error_ = std::move(why) + "; stderr: " + text.str();
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string dir_;
  std::string error_;
};

}  // namespace test_support
