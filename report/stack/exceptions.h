// Exception records for an error and the chain of its causes, innermost
// cause first, the outermost error with a stack.
//
//   Event event;
//   const Error error = Error::usage("capture_message called with empty message");
//   exceptions_from_error(event, &error, settings.max_error_depth, platform, toolchain_root);
//   // event.exception: [{.type = "report::UsageError", .value = "...", .stacktrace = frames}]
#pragma once

#include "report/base/error.h"
#include "report/event/event.h"
#include "report/platform/platform.h"

namespace report {

// Appends one exception record per error of the chain (at most max_depth),
// gives the first record the current stack when it has none, and reverses
// the list so that the innermost cause comes first. The stacks are read
// with `platform` and judged against `toolchain_root` (frames.h).
void exceptions_from_error(Event& event, const Error* error, int max_depth, const Platform& platform,
                           std::string_view toolchain_root);

}  // namespace report
