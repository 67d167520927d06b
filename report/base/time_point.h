// A wall-clock instant with nanoseconds, together with the UTC offset of the
// zone it is written in.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "report/base/error.h"

namespace report {

struct TimePoint {
  std::int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanoseconds = 0;     // 0 to 999,999,999
  std::int32_t utc_offset_seconds = 0;  // east of UTC is positive

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// Appends the RFC 3339 text of `time` (no quotes), e.g.
// 2024-03-05T15:07:09.123456789+01:00 or 2024-03-05T14:07:09.1Z.
// Fails, appending nothing, for a year outside 0..9999 or an offset of 24
// hours or more.
[[nodiscard]] std::expected<void, Error> append_rfc3339(std::string& out, const TimePoint& time);

}  // namespace report
