// The process environment as one value: the table of "NAME=VALUE" entries
// the run was started with, taken once by the command and handed down to
// whatever needs a variable (start, release detection and its `git` child,
// the tags, the proxy choice, the trusted roots, the tool-chain root). No
// other code of the client reads the environment, so a test gives each run
// the environment it means, and no run sees another's.
//
//   const Environment environment = Environment::of_process();   // main
//   std::optional<std::string_view> dsn = environment.find("SENTRY_DSN");
//
//   Environment given({"SENTRY_DSN=http://key@127.0.0.1:9/1", "TZ=UTC"});  // a test
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

class Environment {
 public:
  // No variables at all.
  Environment() noexcept = default;
  // Exactly these entries, in this order, each "NAME=VALUE" as the kernel
  // hands them to a program (an entry without "=" names no variable, but is
  // kept, as a child is given the table as it stands).
  explicit Environment(std::vector<std::string> entries);
  Environment(std::initializer_list<std::string_view> entries);

  // The process's own table. This program never changes its environment
  // (nothing calls setenv, putenv or unsetenv), so the table where it
  // stands is the snapshot: taking it copies nothing and cannot fail, which
  // keeps a run that has no memory from its first allocation on sound.
  static Environment of_process() noexcept;

  // The value of `name` from the first entry that holds it, as getenv(3)
  // reads it; nullopt when unset. Set and empty is "", not nullopt.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  // The same, with unset and empty alike: "" for both.
  std::string_view value(std::string_view name) const noexcept { return find(name).value_or(""); }

  // The entries in their order, null-terminated: what a child process is
  // given as its environment, exactly the table this one has.
  char* const* entries() const noexcept { return entries_; }

 private:
  struct Owned {
    std::vector<std::string> texts;
    std::vector<char*> table;  // into texts, then nullptr
  };
  static constexpr char* const kNoEntries[1] = {nullptr};

  std::shared_ptr<const Owned> owned_;  // null for the process's own table
  char* const* entries_ = kNoEntries;
};

}  // namespace report
