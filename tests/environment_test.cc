#include "report/platform/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace report {
namespace {

// Lookups read a table as getenv(3) reads the process's: the first entry of
// a name wins, set-and-empty is not unset, a name matches only up to its "=".
TEST(Environment, LooksUpLikeGetenv) {
  const Environment environment{"A=first", "B=", "A=second", "NOEQUALS", "LONGER=x", "C==v=w", "=nameless"};
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"A", "first"},  {"B", ""},         {"C", "=v=w"},      {"NOEQUALS", std::nullopt},
      {"LONG", std::nullopt}, {"LONGERX", std::nullopt}, {"a", std::nullopt}, {"", std::nullopt},
      {"MISSING", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment.find(c.name), c.value);
    EXPECT_EQ(environment.value(c.name), c.value.value_or(""));
  }
}

TEST(Environment, EntriesAreTheTableAsGivenAndOutliveTheSource) {
  std::vector<std::string> entries = {"A=1", "NOEQUALS", "A=2"};
  const Environment environment(entries);
  entries.assign(3, std::string(64, 'x'));  // the given strings are copied
  std::vector<std::string> seen;
  for (char* const* entry = environment.entries(); *entry != nullptr; ++entry) seen.emplace_back(*entry);
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "NOEQUALS", "A=2"}));

  const Environment copy = environment;
  EXPECT_EQ(copy.find("A"), "1");
  EXPECT_EQ(*Environment().entries(), nullptr);
}

TEST(Environment, OfProcessIsTheProcessTable) {
  const Environment environment = Environment::of_process();
  EXPECT_EQ(environment.entries(), environ);
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(environment.find("PATH"), std::string_view(path));
  }
}

}  // namespace
}  // namespace report
