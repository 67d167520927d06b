// A processing step of the client's pipeline, which every event passes
// through before it is sent.
#pragma once

#include <functional>

#include "report/event/event.h"

namespace report {

// Changes the event in place, or returns false to drop it.
using EventProcessor = std::function<bool(Event&)>;

}  // namespace report
