// Rate-limit headers: parse_rate_limits and parse_retry_after never crash,
// keep at most the three known categories and never set a deadline before
// now, except for a Retry-After that is an HTTP date in the past. Such a
// date, written in the one form the service sends, reads back exactly.
//
// Input: byte 0 picks what to read, the rest is the header value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "report/protocol/rate_limits.h"

namespace {

using report::RateLimitTime;
using namespace std::chrono;

// 2026-01-02T03:04:05Z and a bit: any fixed instant does.
const RateLimitTime kNow = RateLimitTime(seconds(1767323045)) + milliseconds(678);

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "fuzz_rate_limits: %s\nvalue: [%.*s]\n", what, static_cast<int>(value.size()),
               value.data());
  std::abort();
}

// The IMF-fixdate of a moment, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

void check_limits(std::string_view value) {
  const report::RateLimitMap limits = report::parse_rate_limits(value, kNow);
  if (limits.size() > 3) fail("more than three entries", value);
  for (const auto& [category, deadline] : limits) {
    if (category != report::kErrorCategory && category != report::kTransactionCategory &&
        category != report::kAllCategories) {
      fail("an unknown category was kept", value);
    }
    if (deadline < kNow) fail("a rate limit ends before now", value);
  }
}

// Looks like the date form: a weekday name and a comma lead it.
bool looks_like_date(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t\r\n\v\f");
  return first != std::string_view::npos && value.substr(first).size() >= 5 && value.substr(first + 3, 1) == ",";
}

void check_retry_after(std::string_view value) {
  const RateLimitTime deadline = report::parse_retry_after(value, kNow);
  if (deadline < kNow && !looks_like_date(value)) fail("a Retry-After that is no date ends before now", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_limits(value);
      break;
    case 1:
      check_retry_after(value);
      break;
    default: {
      // A date from the value's first eight bytes, between 1970 and 2255 so
      // that the moment fits the clock's nanoseconds.
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < value.size() && i < 8; ++i) bits = bits << 8 | static_cast<unsigned char>(value[i]);
      const std::int64_t moment = static_cast<std::int64_t>(bits % 9'000'000'000u);
      const std::string date = http_date(moment);
      if (report::parse_retry_after(date, kNow) != RateLimitTime(seconds(moment))) fail("an HTTP date reads back as another moment", date);
      check_retry_after(value);
      check_limits(value);
    }
  }
  return 0;
}
