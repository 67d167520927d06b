// Rate limits: until when the service wants no more events of a category,
// learnt from its answers and looked up before every hand-over and exchange.
//
//   RateLimits limits;
//   limits.merge(limits_from_response(429, {{"Retry-After", "120"}}, now));
//   limits.is_limited("error", now);  // true for the next 120 seconds
//
// Deadlines are wall-clock moments, because an HTTP date is one. The pure
// functions never read a clock: the caller passes `now`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/event/event.h"

namespace report {

using RateLimitClock = std::chrono::system_clock;
using RateLimitTime = RateLimitClock::time_point;

// Category -> deadline. The empty category stands for all categories.
using RateLimitMap = std::map<std::string, RateLimitTime, std::less<>>;

// The names an answer can limit; anything else is ignored.
inline constexpr std::string_view kErrorCategory = "error";
inline constexpr std::string_view kTransactionCategory = "transaction";
inline constexpr std::string_view kAllCategories = "";

// "error" for an event without a type, otherwise the type itself (so
// "transaction" for a transaction). A category other than those two can
// only be limited through the all-categories entry.
std::string_view rate_limit_category(const Event& event) noexcept;

// Reads an X-Sentry-Rate-Limits value: comma-separated pieces of the form
// "delay[:categories[:ignored...]]". The delay is a decimal number of
// seconds, rounded up, negative counting as zero; a piece whose delay is not
// a number is skipped. Categories are ";"-separated, trimmed and compared in
// lower case; only "error", "transaction" and "" (all) are kept, each with
// the latest deadline any piece gave it.
//
//   parse_rate_limits("2.1:error, 60", now);  // {"": now+60s, "error": now+3s}
RateLimitMap parse_rate_limits(std::string_view value, RateLimitTime now);

// Reads a Retry-After value: a whole number of seconds, or an HTTP date
// ("Wed, 21 Oct 2015 07:28:00 GMT"), which is taken as it is even when it
// lies in the past. Empty, negative or unreadable: 60 seconds from now.
RateLimitTime parse_retry_after(std::string_view value, RateLimitTime now);

// The limits a response sets: the first non-empty X-Sentry-Rate-Limits line
// whatever the status; without one, a 429 limits all categories until its
// Retry-After; otherwise nothing. Header names compare without case.
RateLimitMap limits_from_response(long status,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  RateLimitTime now);

// The table both sender threads consult. Thread-safe: lookups share the
// lock, a merge takes it alone. Deadlines only ever move later, and entries
// are never removed.
class RateLimits {
 public:
  // True when the later of the category's own deadline and the
  // all-categories deadline is strictly after `now`.
  bool is_limited(std::string_view category, RateLimitTime now) const;

  // Takes each new deadline that is later than the one recorded.
  void merge(const RateLimitMap& limits);

 private:
  mutable std::shared_mutex mu_;
  RateLimitMap deadlines_;  // guarded by mu_
};

}  // namespace report
