// Placeholder until stack traces are written.
#include "report/stacktrace.h"

namespace report {
void exceptions_from_error(Event&, const Error*, int) {}
// Gives the result declared for a stack with no capturable level.
std::optional<Stacktrace> record_current_stack() { return std::nullopt; }
std::vector<std::uintptr_t> record_current_addresses() { return {}; }
std::vector<Frame> frames_from_addresses(std::span<const std::uintptr_t>) { return {}; }
// The lambda captures nothing, so processors share no state; each returns true and leaves the
// event unchanged.
EventProcessor make_contextify_frames() { return [](Event&) { return true; }; }
}  // namespace report
