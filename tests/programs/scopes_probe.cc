// Prints the levels of a stack recorded inside tests/programs/scopes_fixture.cc,
// one a line, innermost first, for the test that runs it (stacktrace_test):
//   scopes_fixture::inner_ns::inner()\t/src/tests/programs/scopes_fixture.cc\t13
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "report/platform/system_platform.h"
#include "report/stack/symbolizer.h"

namespace scopes_fixture_test {
void run();
}

namespace {
std::vector<std::uintptr_t> recorded;
}

extern "C" void scopes_fixture_record() { recorded = report::record_current_addresses(); }

int main() {
  const report::SystemPlatform platform(report::Environment::of_process());
  scopes_fixture_test::run();
  const std::optional<std::vector<report::CallLevel>> levels = report::resolve_addresses(recorded, platform);
  if (!levels) return 1;
  for (const report::CallLevel& level : *levels) {
    std::printf("%s\t%s\t%lld\n", level.name.c_str(), level.file.c_str(), static_cast<long long>(level.line));
  }
  return 0;
}
