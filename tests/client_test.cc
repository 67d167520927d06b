#include "report/client/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "report/client/release.h"
#include "report/transport/sender.h"
#include "tests/support/temp_dir.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Every variable start reads, saved on construction, cleared, and restored
// on destruction, together with the current directory and the recorded
// revision replacement.
class ScopedEnvironment {
 public:
  ScopedEnvironment() : cwd_(fs::current_path()) {
    std::vector<std::string> names(kReleaseVariables.begin(), kReleaseVariables.end());
    names.insert(names.end(), {"PATH", "SENTRY_DSN", "SENTRY_ENVIRONMENT", std::string(kDebugVariable)});
    for (const std::string& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      if (name != "PATH") ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::current_path(cwd_);
    replace_recorded_revision(std::nullopt);
  }
  static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

 private:
  fs::path cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An executable shell script named "git" in `dir`.
void write_fake_git(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  fs::path file = dir / "git";
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

class ReleaseTest : public ::testing::Test {
 protected:
  ScopedEnvironment env_;
  TempDir dir_{"client"};
};

TEST_F(ReleaseTest, VariablesInOrderFirstNonEmptyWinsUnchanged) {
  // Set all twelve to their own name, then take them away from the front:
  // each time the next one in the order must win.
  for (std::string_view name : kReleaseVariables) ScopedEnvironment::set(std::string(name), std::string(name));
  for (std::string_view name : kReleaseVariables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detect_release("recorded"), name);
    ScopedEnvironment::set(std::string(name), "");  // empty counts as unset
  }
  EXPECT_EQ(detect_release("recorded"), "recorded");

  ScopedEnvironment::set("GITHUB_SHA", "abc123");
  EXPECT_EQ(detect_release("recorded"), "abc123");
  ScopedEnvironment::set("SENTRY_RELEASE", "  my release \n");
  EXPECT_EQ(detect_release("recorded"), "  my release \n");
}

TEST_F(ReleaseTest, RecordedRevisionWinsAndGitIsNotRun) {
  fs::path marker = dir_ / "ran";
  write_fake_git(dir_ / "bin", ": >" + marker.string() + "; echo from-git");
  ScopedEnvironment::set("PATH", dir_ / "bin");
  EXPECT_EQ(detect_release("0123456789abcdef0123456789abcdef01234567"), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ReleaseTest, GitOnPath) {
  struct Case {
    const char* name;
    std::string script;  // the fake git, in <dir>/bin
    std::string path;    // "@" stands for <dir>
    std::string expected;
  };
  const Case cases[] = {
      {"arguments, output trimmed", R"(printf ' \t%s \n\n' "$*")", "/nonexistent:@/bin", "describe --long --always --dirty"},
      {"empty output", "exit 0", "@/bin", ""},
      {"non-zero exit", "echo v1; exit 1", "@/bin", ""},
      {"killed by a signal", "echo v1; kill -9 $$", "@/bin", ""},
      {"stderr is not the release", "echo v1 >&2", "@/bin", ""},
      {"much stderr does not block", "/usr/bin/head -c 300000 /dev/zero >&2; echo v2", "@/bin", "v2"},
      {"relative entry without git is skipped", "echo v3", "nothere:@/bin", "v3"},
      {"relative entry holding git", "echo v4", "bin:@/bin", ""},
      {"empty entry is the current directory", "echo v5", ":/usr/bin", ""},
      {"no git", "echo v6", "/nonexistent", ""},
      {"empty PATH", "echo v7", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bin");
    write_fake_git(dir_ / "bin", c.script);
    // The current directory holds a git too, for the relative entries.
    write_fake_git(dir_.path(), "echo from-current-directory");
    fs::current_path(dir_.path());
    std::string path = c.path;
    if (std::size_t at = path.find('@'); at != std::string::npos) path.replace(at, 1, dir_.path());
    ScopedEnvironment::set("PATH", path);
    EXPECT_EQ(detect_release(""), c.expected);
  }
  ::unsetenv("PATH");
  EXPECT_EQ(detect_release(""), "");
}

TEST_F(ReleaseTest, RealGitDescribesTheWorkingTree) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git";
  ScopedEnvironment::set("PATH", "/nonexistent:/usr/bin");
  fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  fs::current_path(dir_.path());
  EXPECT_EQ(detect_release(""), "") << "outside any working tree";

  fs::current_path(repo);
  auto git = [](const std::string& args) {
    return std::system(("git -c user.name=t -c user.email=t@example.com " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  EXPECT_EQ(detect_release(""), "") << "no commit yet: git fails";
  std::ofstream(repo / "file") << "one\n";
  ASSERT_EQ(git("add file"), 0);
  ASSERT_EQ(git("commit -q -m one"), 0);
  ASSERT_EQ(git("tag -a v1.0 -m v1.0"), 0);
  std::string release = detect_release("");
  EXPECT_TRUE(release.starts_with("v1.0-0-g")) << release;
  EXPECT_EQ(release.find_first_of(" \n"), std::string::npos) << release;
  std::ofstream(repo / "file") << "two\n";
  EXPECT_EQ(detect_release(""), release + "-dirty");
}

TEST(DebugSwitch, Table) {
  struct Case {
    std::optional<std::string_view> value;
    bool dump;
    bool trace;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"httpdump=1", true, false},
      {"httptrace=1", false, true},
      {"httpdump=1,httptrace=1", true, true},
      {"other=1,httptrace=1,", false, true},
      {"httpdump=1 ", false, false},
      {" httpdump=1", false, false},
      {"httpdump", false, false},
      {"httpdump=", false, false},
      {"httpdump=2,httptrace=true", false, false},
      {"httpdump=10", false, false},
      {"HTTPDUMP=1", false, false},
      {"httpdump=1;httptrace=1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    HttpDebug debug = parse_debug_switch(c.value);
    EXPECT_EQ(debug.dump, c.dump);
    EXPECT_EQ(debug.trace, c.trace);
    EXPECT_EQ(debug.on(), c.dump || c.trace);
  }
}

ClientSettings settings_with_dsn(std::string dsn) {
  ClientSettings settings;
  settings.dsn = std::move(dsn);
  return settings;
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Let start reach the git step, and see whether it did.
    replace_recorded_revision("");
    write_fake_git(dir_ / "bin", ": >" + marker_.string() + "; echo from-git");
    ScopedEnvironment::set("PATH", dir_ / "bin");
  }
  ScopedEnvironment env_;
  TempDir dir_{"client"};
  fs::path marker_ = dir_ / "git-ran";
};

TEST_F(StartTest, InvalidDsnDetectsTheReleaseFirstAndChangesNothing) {
  std::shared_ptr<const Client> before = current_client();
  for (std::string dsn : {"ftp://key@host/42", "https://key@host/42/", "https://key@host/42\n"}) {
    SCOPED_TRACE(dsn);
    fs::remove(marker_);
    std::expected<void, Error> started = start(settings_with_dsn(dsn));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), parse_dsn(dsn).error().text());
    EXPECT_TRUE(fs::exists(marker_)) << "release detection did not run";
    EXPECT_EQ(current_client(), before);
  }
  // Also when the DSN comes from the environment.
  ScopedEnvironment::set("SENTRY_DSN", "https://@host/42");
  std::expected<void, Error> started = start(ClientSettings());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), std::string(kDsnParseErrorPrefix) + "empty username");
  EXPECT_EQ(current_client(), before);
  if (before == nullptr) {
    EXPECT_FALSE(flush(std::chrono::seconds(0)));
  }
}

TEST_F(StartTest, ValidDsnMakesACurrentClientWithCompletedSettings) {
  ScopedEnvironment::set("SENTRY_ENVIRONMENT", " staging ");
  ScopedEnvironment::set(std::string(kDebugVariable), "httptrace=1");
  ASSERT_TRUE(start(settings_with_dsn("http://key:secret@127.0.0.1:9/a/42")).has_value());
  std::shared_ptr<const Client> client = current_client();
  ASSERT_NE(client, nullptr);
  const ClientSettings& settings = client->settings;
  EXPECT_EQ(settings.sample_rate, 1.0);
  EXPECT_EQ(settings.release, "from-git");
  EXPECT_EQ(settings.environment, " staging ");
  EXPECT_EQ(settings.max_error_depth, 10);
  EXPECT_EQ(settings.max_spans, 1000);
  EXPECT_TRUE(settings.http_debug.trace);
  EXPECT_FALSE(settings.http_debug.dump);
  ASSERT_TRUE(client->dsn.has_value());
  EXPECT_EQ(*client->dsn, (Dsn{"http", "key", "secret", "127.0.0.1", 9, "/a", "42"}));
  ASSERT_NE(client->sender, nullptr);
  EXPECT_TRUE(flush(std::chrono::seconds(1))) << "nothing queued: the flush succeeds";

  // Given settings are kept; a second start replaces the current client.
  ::unsetenv(std::string(kDebugVariable).c_str());
  ClientSettings given = settings_with_dsn("https://key@host/7");
  given.sample_rate = 0.5;
  given.release = "r1";
  given.environment = "prod";
  given.max_error_depth = 3;
  given.max_spans = 4;
  ASSERT_TRUE(start(given).has_value());
  std::shared_ptr<const Client> second = current_client();
  ASSERT_NE(second, client);
  EXPECT_EQ(second->settings.sample_rate, 0.5);
  EXPECT_EQ(second->settings.release, "r1");
  EXPECT_EQ(second->settings.environment, "prod");
  EXPECT_EQ(second->settings.max_error_depth, 3);
  EXPECT_EQ(second->settings.max_spans, 4);
  EXPECT_FALSE(second->settings.http_debug.on());
  EXPECT_EQ(second->dsn->project_id, "7");
}

TEST_F(StartTest, DsnFromTheEnvironmentOrNone) {
  ScopedEnvironment::set("SENTRY_DSN", "https://key@host/42");
  ASSERT_TRUE(start(ClientSettings()).has_value());
  ASSERT_TRUE(current_client()->dsn.has_value());
  EXPECT_EQ(dsn_text(*current_client()->dsn), "https://key@host/42");

  // No DSN anywhere: a client without one, whose sender drops everything.
  ScopedEnvironment::set("SENTRY_DSN", "");
  ASSERT_TRUE(start(ClientSettings()).has_value());
  std::shared_ptr<const Client> client = current_client();
  EXPECT_FALSE(client->dsn.has_value());
  EXPECT_NE(dynamic_cast<const NullSender*>(client->sender.get()), nullptr);
  EXPECT_TRUE(flush(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace report
