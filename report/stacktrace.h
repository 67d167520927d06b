// Exceptions from errors, call stacks and the source context of frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/client.h"
#include "report/error.h"
#include "report/event.h"

namespace report {

// Appends one exception record per error of the chain (at most max_depth),
// gives the first record the current stack when it has none, and reverses
// the list so that the innermost cause comes first.
void exceptions_from_error(Event& event, const Error* error, int max_depth);

// The calling thread's stack, or nullopt when no level can be captured.
std::optional<Stacktrace> record_current_stack();

// Return addresses of the calling thread, innermost first, at most 100.
std::vector<std::uintptr_t> record_current_addresses();

// Frame records for `addresses` (innermost first), outermost first, with the
// runtime's, the test framework's and the client's own levels left out.
std::vector<Frame> frames_from_addresses(std::span<const std::uintptr_t> addresses);

// The ContextifyFrames step: adds up to five source lines around the line
// of every in-app frame. Holds its own caches; never drops an event.
EventProcessor make_contextify_frames();

}  // namespace report
