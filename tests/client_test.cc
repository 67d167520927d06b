#include "report/client/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "report/client/build_info.h"
#include "report/client/release.h"
#include "report/transport/sender.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using report_test::TestPlatform;
using test_support::TempDir;

// The current directory, restored on destruction. Every run is given its
// environment; none is set here.
class ScopedProcessState {
 public:
  ScopedProcessState() : cwd_(fs::current_path()) {}
  ~ScopedProcessState() { fs::current_path(cwd_); }

 private:
  fs::path cwd_;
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
  ScopedProcessState state_;
  TempDir dir_{"client"};
};

TEST_F(ReleaseTest, VariablesInOrderFirstNonEmptyWinsUnchanged) {
  // All twelve set to their own name, those before the i-th empty: each
  // time the next one in the order must win (empty counts as unset).
  for (std::size_t i = 0; i <= kReleaseVariables.size(); ++i) {
    std::vector<std::string> entries;
    for (std::size_t j = 0; j < kReleaseVariables.size(); ++j) {
      const std::string name(kReleaseVariables[j]);
      entries.push_back(name + "=" + (j < i ? "" : name));
    }
    const std::string_view expected = i < kReleaseVariables.size() ? kReleaseVariables[i] : "recorded";
    EXPECT_EQ(detect_release(TestPlatform(Environment(entries)), "recorded"), expected);
  }

  EXPECT_EQ(detect_release(TestPlatform{"GITHUB_SHA=abc123"}, "recorded"), "abc123");
  EXPECT_EQ(detect_release(TestPlatform{"GITHUB_SHA=abc123", "SENTRY_RELEASE=  my release \n"}, "recorded"),
            "  my release \n");
}

TEST_F(ReleaseTest, RecordedRevisionWinsAndGitIsNotRun) {
  fs::path marker = dir_ / "ran";
  write_fake_git(dir_ / "bin", ": >" + marker.string() + "; echo from-git");
  EXPECT_EQ(detect_release(TestPlatform{"PATH=" + dir_ / "bin"}, "0123456789abcdef0123456789abcdef01234567"),
            "0123456789abcdef0123456789abcdef01234567");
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
    EXPECT_EQ(detect_release(TestPlatform{"PATH=" + path}, ""), c.expected);
  }
  fs::current_path(dir_.path());
  EXPECT_EQ(detect_release(TestPlatform(), ""), "") << "PATH unset";
}

// git runs with exactly the run's environment, not the process's: every
// entry in its order, a repeated name and one without "=" too, and nothing
// else (read from what the kernel handed the child, which a shell would
// tidy up).
TEST_F(ReleaseTest, GitIsGivenTheRunsEnvironment) {
  write_fake_git(dir_ / "bin", "/usr/bin/tr '\\0' ' ' </proc/$$/environ");
  const std::string path = "PATH=" + dir_ / "bin";
  EXPECT_EQ(detect_release(TestPlatform{path, "GIVEN=first", "NOEQUALS", "GIVEN=second"}, ""),
            path + " GIVEN=first NOEQUALS GIVEN=second");
}

// The run of git is the platform's: asked with git's path, its arguments
// and the run's environment, and its answer taken as the platform gives it.
TEST_F(ReleaseTest, GitRunsThroughThePlatform) {
  write_fake_git(dir_ / "bin", "echo never-run");
  const std::string path = "PATH=" + dir_ / "bin";
  TestPlatform platform{path, "OTHER=1"};
  platform.program_output = ProgramOutput{.status = 0, .out = "\t v9-2-gabc \n"};
  EXPECT_EQ(detect_release(platform, ""), "v9-2-gabc");
  platform.program_output = ProgramOutput{.status = 1, .out = "v9"};
  EXPECT_EQ(detect_release(platform, ""), "");
  const std::vector<TestPlatform::ProgramRun> runs = platform.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, dir_ / "bin/git");
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"git", "describe", "--long", "--always", "--dirty"}));
  EXPECT_EQ(runs[0].environment, (std::vector<std::string>{path, "OTHER=1"}));
}

TEST_F(ReleaseTest, RealGitDescribesTheWorkingTree) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git";
  const TestPlatform environment{"PATH=/nonexistent:/usr/bin"};
  fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  fs::current_path(dir_.path());
  EXPECT_EQ(detect_release(environment, ""), "") << "outside any working tree";

  fs::current_path(repo);
  auto git = [](const std::string& args) {
    return std::system(("git -c user.name=t -c user.email=t@example.com " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  EXPECT_EQ(detect_release(environment, ""), "") << "no commit yet: git fails";
  std::ofstream(repo / "file") << "one\n";
  ASSERT_EQ(git("add file"), 0);
  ASSERT_EQ(git("commit -q -m one"), 0);
  ASSERT_EQ(git("tag -a v1.0 -m v1.0"), 0);
  std::string release = detect_release(environment, "");
  EXPECT_TRUE(release.starts_with("v1.0-0-g")) << release;
  EXPECT_EQ(release.find_first_of(" \n"), std::string::npos) << release;
  std::ofstream(repo / "file") << "two\n";
  EXPECT_EQ(detect_release(environment, ""), release + "-dirty");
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

class StartTest : public ::testing::Test {
 protected:
  // A fake git that leaves a marker, to see whether start asked it.
  void SetUp() override { write_fake_git(dir_ / "bin", ": >" + marker_.string() + "; echo from-git"); }
  // Settings without a recorded revision, so that start reaches the git step
  // whether or not the build recorded one.
  static ClientSettings settings_with_dsn(std::string dsn) {
    ClientSettings settings;
    settings.dsn = std::move(dsn);
    settings.recorded_revision.clear();
    return settings;
  }
  // Each run's client is stopped, before its platform goes.
  void TearDown() override { stop(); }
  // A platform whose environment is the PATH of the fake git, then
  // `entries`; it lives as long as the test.
  const TestPlatform& environment(std::vector<std::string> entries = {}) {
    entries.insert(entries.begin(), "PATH=" + dir_ / "bin");
    return platforms_.emplace_back(Environment(std::move(entries)));
  }
  std::deque<TestPlatform> platforms_;
  ScopedProcessState state_;
  TempDir dir_{"client"};
  fs::path marker_ = dir_ / "git-ran";
};

TEST_F(StartTest, InvalidDsnDetectsTheReleaseFirstAndChangesNothing) {
  std::shared_ptr<const Client> before = current_client();
  for (std::string dsn : {"ftp://key@host/42", "https://key@host/42/", "https://key@host/42\n"}) {
    SCOPED_TRACE(dsn);
    fs::remove(marker_);
    std::expected<void, Error> started = start(settings_with_dsn(dsn), environment());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), parse_dsn(dsn).error().text());
    EXPECT_TRUE(fs::exists(marker_)) << "release detection did not run";
    EXPECT_EQ(current_client(), before);
  }
  // Also when the DSN comes from the environment.
  std::expected<void, Error> started = start(settings_with_dsn(""), environment({"SENTRY_DSN=https://@host/42"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), std::string(kDsnParseErrorPrefix) + "empty username");
  EXPECT_EQ(current_client(), before);
  if (before == nullptr) {
    EXPECT_FALSE(flush(std::chrono::seconds(0)));
  }
}

TEST_F(StartTest, ValidDsnMakesACurrentClientWithCompletedSettings) {
  const TestPlatform& staging = environment({"SENTRY_ENVIRONMENT= staging ", std::string(kDebugVariable) + "=httptrace=1",
                                            "SENTRY_DSN=http://other@127.0.0.1:9/1"});
  ASSERT_TRUE(start(settings_with_dsn("http://key:secret@127.0.0.1:9/a/42"), staging).has_value());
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
  ClientSettings given = settings_with_dsn("https://key@host/7");
  given.sample_rate = 0.5;
  given.release = "r1";
  given.environment = "prod";
  given.max_error_depth = 3;
  given.max_spans = 4;
  given.http_debug.output = 7;
  ASSERT_TRUE(start(given, environment({"SENTRY_ENVIRONMENT=ignored"})).has_value());
  std::shared_ptr<const Client> second = current_client();
  ASSERT_NE(second, client);
  EXPECT_EQ(second->settings.sample_rate, 0.5);
  EXPECT_EQ(second->settings.release, "r1");
  EXPECT_EQ(second->settings.environment, "prod");
  EXPECT_EQ(second->settings.max_error_depth, 3);
  EXPECT_EQ(second->settings.max_spans, 4);
  EXPECT_FALSE(second->settings.http_debug.on());
  EXPECT_EQ(second->settings.http_debug.output, 7) << "where the debug output goes is the caller's";
  EXPECT_EQ(second->dsn->project_id, "7");
}

TEST_F(StartTest, RecordedRevisionIsTakenBeforeGit) {
  ClientSettings given;
  given.recorded_revision = "0123abc";
  struct Case {
    ClientSettings settings;
    std::string release;
  };
  const Case cases[] = {
      // By default the build's record, and git when it recorded none.
      {ClientSettings(), build_info::kRevision.empty() ? "from-git" : std::string(build_info::kRevision)},
      {given, "0123abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    fs::remove(marker_);
    ASSERT_TRUE(start(c.settings, environment({"SENTRY_DSN="})).has_value());
    EXPECT_EQ(current_client()->settings.release, c.release);
    EXPECT_EQ(fs::exists(marker_), c.release == "from-git") << "whether git was asked";
  }
}

TEST_F(StartTest, DsnFromTheEnvironmentOrNone) {
  ASSERT_TRUE(start(settings_with_dsn(""), environment({"SENTRY_DSN=https://key@host/42"})).has_value());
  ASSERT_TRUE(current_client()->dsn.has_value());
  EXPECT_EQ(dsn_text(*current_client()->dsn), "https://key@host/42");

  // No DSN anywhere: a client without one, whose sender drops everything.
  ASSERT_TRUE(start(settings_with_dsn(""), environment({"SENTRY_DSN="})).has_value());
  std::shared_ptr<const Client> client = current_client();
  EXPECT_FALSE(client->dsn.has_value());
  EXPECT_NE(dynamic_cast<const NullSender*>(client->sender.get()), nullptr);
  EXPECT_TRUE(flush(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace report
