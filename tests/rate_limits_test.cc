/*
 * Checks how server answers become deadlines and how those deadlines hold events back. Two parsers
 * turn header values into times relative to a given now, limits_from_response chooses between them
 * by status and headers, and RateLimits merges the resulting maps and answers whether a category
 * is limited. In these maps the empty name stands for all categories. The current time is passed
 * in at each step, so the tests compare exact moments and never wait.
 */
#include "report/protocol/rate_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace report {
namespace {

using std::chrono::seconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed moment, so that every expected deadline is exact.
const RateLimitTime kNow = RateLimitTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)) +
                           std::chrono::hours(12) + std::chrono::milliseconds(250);

// Keeps the quarter second of kNow, so an expected deadline matches only if the delay is added to
// now without rounding the sum.
RateLimitTime at(int delay_seconds) { return kNow + seconds(delay_seconds); }

TEST(ParseRateLimitsTest, Table) {
  struct Case {
    const char* value;
    RateLimitMap expected;
  };
  // Entries are split at commas, their fields at colons and the names at semicolons; names are
  // trimmed and lower-cased, and unlisted ones such as "default" are dropped. An empty name is the
  // entry for all categories. In the longest case "3:" gives the empty name 3 seconds, but the
  // trailing semicolon of "4:error;transaction;" names it again with 4, and the later deadline is
  // kept for each of the three.
  const Case cases[] = {
      {"60", {{"", at(60)}}},
      {"60:", {{"", at(60)}}},
      {"2.1:error", {{"error", at(3)}}},  // rounded up to the next second
      {"+5:error", {{"error", at(5)}}},
      {"1e1:transaction", {{"transaction", at(10)}}},
      {"10:ERROR; Transaction ", {{"error", at(10)}, {"transaction", at(10)}}},
      {"10:default;security", {}},
      {"10:error:organization:reason", {{"error", at(10)}}},  // fields after the second ignored
      {"soon:error, 7:transaction", {{"transaction", at(7)}}},
      {"12abc:error", {}},  // a number must fill the field
      {":error", {}},
      {"-30:error", {{"error", kNow}}},  // negative counts as zero
      {"-0.5:error", {{"error", kNow}}},
      {"5:error, 50:error, 20:error", {{"error", at(50)}}},  // latest deadline per name
      {"50:error, 5:error", {{"error", at(50)}}},
      {" , ,, 9 :error", {{"error", at(9)}}},
      {"\v7\f:\terror\r\n", {{"error", at(7)}}},  // all of C's white space around each field
      {"1:error, 2:transaction, 3:, 4:error;transaction;", {{"", at(4)}, {"error", at(4)}, {"transaction", at(4)}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_rate_limits(c.value, kNow), c.expected);
  }
}

// Delays too large for the clock's integer count must end up far in the future; a plain conversion
// could overflow and give a deadline already past. The exact cap is left open, and anything beyond
// 50 years passes.
TEST(ParseRateLimitsTest, HugeDelaysStayInRange) {
  for (const char* value : {"1e300:error", "inf:error", "99999999999999999999:error"}) {
    SCOPED_TRACE(value);
    const RateLimitMap limits = parse_rate_limits(value, kNow);
    // Checked first, because at() throws when the name is missing.
    ASSERT_EQ(limits.count("error"), 1u);
    EXPECT_GT(limits.at("error"), kNow + std::chrono::hours(24 * 365 * 50));
  }
  // Unlike infinity, a value that is not a number gives no delay at all, so its entry is skipped.
  EXPECT_TRUE(parse_rate_limits("nan:error", kNow).empty());
}

TEST(ParseRetryAfterTest, Table) {
  const RateLimitTime past = RateLimitTime(std::chrono::sys_days(std::chrono::year(2015) / 10 / 21)) +
                             std::chrono::hours(7) + std::chrono::minutes(28);
  const RateLimitTime future = RateLimitTime(std::chrono::sys_days(std::chrono::year(2030) / 2 / 1)) +
                               std::chrono::hours(23) + std::chrono::minutes(59) + seconds(59);
  struct Case {
    const char* value;
    RateLimitTime expected;
  };
  // Whatever cannot be read, the empty value included, falls back to 60 seconds. The number rules
  // are stricter than for rate limits: "-5" and "1.5" are refused here, while there a negative
  // delay counts as zero and a fraction is rounded up. Dates are absolute and ignore kNow.
  const Case cases[] = {
      {"120", at(120)},
      {"+15", at(15)},
      {"0", kNow},
      {"", at(60)},
      {"-5", at(60)},
      {"-0", kNow},  // zero, not below it
      {"-00", kNow},
      {"\t\v30\f\r\n", at(30)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", past},  // in the past: kept as it is
      {"Fri, 01 Feb 2030 23:59:59 GMT", future},
      {"fri, 1 feb 2030 23:59:59 UTC", future},
      {"Fri, 30 Feb 2030 23:59:59 GMT", at(60)},  // no such day
      {"Fri, 01 Feb 2030 24:00:00 GMT", at(60)},
      {"Fri, 01 Feb 2030 23:59:59 EST", at(60)},  // a local zone is not guessed at
      {"Fri, 01 Feb 2030 23:59:59 GMT+1", at(60)},
      // Years the clock cannot hold: the latest and earliest moments it can.
      {"Fri, 31 Dec 9999 23:59:59 GMT", RateLimitTime::max()},
      {"Mon, 01 Jan 1000 00:00:00 GMT", RateLimitTime::min()},
      {"1.5", at(60)},
      {"soon", at(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, kNow), c.expected);
  }
}

TEST(LimitsFromResponseTest, Table) {
  struct Case {
    const char* name;
    long status;
    // A list of pairs and not a map, so that repeated names and their order reach the function.
    Headers headers;
    RateLimitMap expected;
  };
  // A non-blank rate-limit header decides alone, whatever the status: with "30:other" the result
  // is empty and the Retry-After of 120 is not consulted. If it is blank or absent, only a 429
  // sets a limit, for all categories, from Retry-After or else 60 seconds. Header names match in
  // either case, and only the first line of a name counts, even when it is empty.
  const Case cases[] = {
      {"429 with Retry-After", 429, {{"Retry-After", "120"}}, {{"", at(120)}}},
      {"429 without headers", 429, {}, {{"", at(60)}}},
      {"429 with rate limits", 429, {{"Retry-After", "120"}, {"X-Sentry-Rate-Limits", "30:error"}},
       {{"error", at(30)}}},
      {"429 whose rate limits name nothing", 429, {{"Retry-After", "120"}, {"x-sentry-rate-limits", "30:other"}}, {}},
      {"200 with rate limits", 200, {{"x-sentry-rate-limits", "60:error"}}, {{"error", at(60)}}},
      {"200 with Retry-After only", 200, {{"Retry-After", "120"}}, {}},
      {"500", 500, {{"Content-Type", "text/plain"}}, {}},
      {"empty rate-limit line falls through", 429, {{"X-Sentry-Rate-Limits", " "}, {"retry-after", "7"}},
       {{"", at(7)}}},
      {"first line wins", 200, {{"X-Sentry-Rate-Limits", "5:error"}, {"X-Sentry-Rate-Limits", "9:error"}},
       {{"error", at(5)}}},
      {"an empty first line hides the later ones", 200,
       {{"X-Sentry-Rate-Limits", ""}, {"X-Sentry-Rate-Limits", "5:error"}}, {}},
      {"an empty first line leaves a 429 to Retry-After", 429,
       {{"X-Sentry-Rate-Limits", ""}, {"X-Sentry-Rate-Limits", "5:error"}, {"Retry-After", "7"}}, {{"", at(7)}}},
      {"first Retry-After wins", 429, {{"Retry-After", "3"}, {"Retry-After", "9"}}, {{"", at(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limits_from_response(c.status, c.headers, kNow), c.expected);
  }
}

TEST(RateLimitsTest, MergeNeverMovesADeadlineEarlier) {
  RateLimits limits;
  limits.merge({{"error", at(60)}});
  // The earlier deadline for "error" is ignored, while the new name in the same map is still
  // added; each name is merged on its own.
  limits.merge({{"error", at(10)}, {"transaction", at(5)}});
  EXPECT_TRUE(limits.is_limited("error", at(59)));
  EXPECT_FALSE(limits.is_limited("error", at(60)));  // strictly later than now
  EXPECT_TRUE(limits.is_limited("transaction", at(4)));
  EXPECT_FALSE(limits.is_limited("transaction", at(5)));
  // An answer without limits lifts none of those already held.
  limits.merge({});
  EXPECT_TRUE(limits.is_limited("error", at(59)));
}

TEST(RateLimitsTest, CategoriesAndTheAllCategoriesEntry) {
  RateLimits limits;
  EXPECT_FALSE(limits.is_limited("error", kNow));

  limits.merge({{"transaction", at(100)}});
  EXPECT_FALSE(limits.is_limited("error", kNow));
  EXPECT_TRUE(limits.is_limited("transaction", kNow));

  // The entry for all categories works beside the named ones: "error" has none of its own and is
  // held until 30, while "transaction" keeps its 100.
  limits.merge({{"", at(30)}});
  EXPECT_TRUE(limits.is_limited("error", at(29)));
  EXPECT_TRUE(limits.is_limited("check_in", at(29)));  // a type no answer names
  EXPECT_FALSE(limits.is_limited("error", at(30)));
  EXPECT_TRUE(limits.is_limited("transaction", at(99)));  // the later of the two deadlines
}

TEST(RateLimitCategoryTest, FollowsTheEventType) {
  // With its type left as constructed, an event counts as "error"; a type that has been set is
  // used as the category unchanged.
  Event event;
  EXPECT_EQ(rate_limit_category(event), "error");
  event.type = "transaction";
  EXPECT_EQ(rate_limit_category(event), "transaction");
  event.type = "check_in";
  EXPECT_EQ(rate_limit_category(event), "check_in");
}

}  // namespace
}  // namespace report
