// Prints the tool-chain root that the stack layer read at start and what it
// made of this program's own frame, for the test that runs it with
// LOGREPORT_TOOLCHAIN_ROOT set or not (stacktrace_test):
//   root=[/usr/include] in_app=1 context=1
#include <cstdio>
#include <string>

#include "report/platform/environment.h"
#include "report/base/error.h"
#include "report/event/event.h"
#include "report/stack/exceptions.h"
#include "report/stack/frames.h"
#include "report/stack/source_context.h"

int main() {
  // Fixed from the probe's environment before anything else, as start does.
  (void)report::toolchain_root(report::Environment::of_process());
  report::Event event;
  const report::Error error("x");
  report::exceptions_from_error(event, &error, 1);
  report::make_contextify_frames()(event);
  const report::Frame& own = event.exception.at(0).stacktrace->frames.back();
  std::printf("root=[%s] in_app=%d context=%d\n", std::string(report::toolchain_root()).c_str(), own.in_app,
              !own.context_line.empty());
  return 0;
}
