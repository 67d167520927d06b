// Prints what local_now() gives in the zone of the probe's environment, for
// the test that runs it with TZ set to a zone of its choice (json_writer_test):
//   offset=19800 nanoseconds=123456789 seconds=1766275200
// TZ is the C library's to read; no test sets it in its own process.
#include <cstdio>

#include "report/base/time_point.h"

int main() {
  const report::TimePoint now = report::local_now();
  std::printf("offset=%d nanoseconds=%d seconds=%lld\n", static_cast<int>(now.utc_offset_seconds),
              static_cast<int>(now.nanoseconds), static_cast<long long>(now.unix_seconds));
  return 0;
}
