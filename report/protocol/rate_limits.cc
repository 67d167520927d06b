#include "report/protocol/rate_limits.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include "report/base/ascii.h"

namespace report {
namespace {

using std::chrono::seconds;

constexpr std::string_view kRateLimitsHeader = "X-Sentry-Rate-Limits";
constexpr std::string_view kRetryAfterHeader = "Retry-After";
constexpr seconds kDefaultRetryAfter{60};
// Longer delays are cut to this, so that now + delay stays far inside the
// nanosecond range of the clock.
constexpr std::int64_t kMaxDelaySeconds = std::int64_t{100} * 366 * 24 * 3600;

// Header values are trimmed of all that C's isspace() takes.
std::string_view trim(std::string_view text) { return ascii::trim(text, ascii::kSpace); }

// Calls f(piece) for each part of `text` between separators.
template <typename F>
void for_each_part(std::string_view text, char separator, F&& f) {
  while (true) {
    const std::size_t end = text.find(separator);
    f(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A decimal number with optional sign, fraction and exponent. from_chars
// refuses a leading '+', so that sign is taken off here. Values outside the
// range of double count as no number.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || std::isnan(value)) return std::nullopt;
  return value;
}

seconds delay_of(double number) {
  const double whole = std::ceil(number);
  if (!(whole > 0)) return seconds(0);
  if (whole >= static_cast<double>(kMaxDelaySeconds)) return seconds(kMaxDelaySeconds);
  return seconds(static_cast<std::int64_t>(whole));
}

// --- HTTP dates: "Wed, 21 Oct 2015 07:28:00 GMT" ---

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (!text_.starts_with(expected)) return false;
    text_.remove_prefix(expected.size());
    return true;
  }

  // Between min_digits and max_digits digits.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    int value = 0;
    while (n < text_.size() && n < max_digits && ascii::is_digit(text_[n])) {
      value = value * 10 + (text_[n] - '0');
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    text_.remove_prefix(n);
    return value;
  }

  // The index of the three-letter name (compared without case) among
  // `names`, or nullopt.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (text_.size() >= names[i].size() && ascii::equal_ignoring_case(text_.substr(0, names[i].size()), names[i])) {
        text_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  bool at_end() const { return text_.empty(); }

 private:
  std::string_view text_;
};

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Zones that name universal time; local abbreviations would need a zone
// table, and the service writes GMT.
constexpr std::array<std::string_view, 3> kUniversalZones = {"GMT", "UTC", "UT"};

// The weekday is read but not checked against the date.
std::optional<RateLimitTime> parse_http_date(std::string_view text) {
  Cursor in(text);
  if (!in.name(kWeekdays) || !in.literal(", ")) return std::nullopt;
  const std::optional<int> day = in.number(1, 2);
  if (!day || !in.literal(" ")) return std::nullopt;
  const std::optional<int> month = in.name(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  const std::optional<int> year = in.number(4, 4);
  if (!year || !in.literal(" ")) return std::nullopt;
  const std::optional<int> hour = in.number(2, 2);
  if (!hour || !in.literal(":")) return std::nullopt;
  const std::optional<int> minute = in.number(2, 2);
  if (!minute || !in.literal(":")) return std::nullopt;
  const std::optional<int> second = in.number(2, 2);
  if (!second || !in.literal(" ") || !in.name(kUniversalZones) || !in.at_end()) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  // Four-digit years reach past what a nanosecond clock can hold (1677 to
  // 2262): such a moment is taken as the earliest or latest one it can.
  const std::chrono::sys_seconds moment = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                          std::chrono::minutes(*minute) + seconds(*second);
  constexpr auto kEarliest = std::chrono::ceil<seconds>(RateLimitTime::min());
  constexpr auto kLatest = std::chrono::floor<seconds>(RateLimitTime::max());
  if (moment.time_since_epoch() < kEarliest.time_since_epoch()) return RateLimitTime::min();
  if (moment.time_since_epoch() > kLatest.time_since_epoch()) return RateLimitTime::max();
  return RateLimitTime(moment);
}

// A whole decimal number with an optional sign, or nullopt. Numbers too
// large for 64 bits are cut to the maximum delay.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), ascii::is_digit)) {
    return std::nullopt;
  }
  // Below zero only the sign matters; "-0" is zero.
  const bool zero = std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
  if (negative) return zero ? 0 : -1;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || value > kMaxDelaySeconds) return kMaxDelaySeconds;
  return value;
}

}  // namespace

std::string_view rate_limit_category(const Event& event) noexcept {
  if (event.type.empty()) return kErrorCategory;
  return event.type;
}

RateLimitMap parse_rate_limits(std::string_view value, RateLimitTime now) {
  RateLimitMap limits;
  for_each_part(value, ',', [&](std::string_view piece) {
    piece = trim(piece);
    if (piece.empty()) return;
    const std::size_t colon = piece.find(':');
    const std::optional<double> delay = parse_decimal(trim(piece.substr(0, colon)));
    if (!delay) return;
    const RateLimitTime deadline = now + delay_of(*delay);

    std::string_view names;
    if (colon != std::string_view::npos) {
      names = piece.substr(colon + 1);
      names = names.substr(0, names.find(':'));  // fields after the second are ignored
    }
    for_each_part(names, ';', [&](std::string_view raw) {
      std::string name = ascii::lower(trim(raw));
      if (name != kErrorCategory && name != kTransactionCategory && name != kAllCategories) return;
      auto [it, inserted] = limits.try_emplace(std::move(name), deadline);
      if (!inserted && it->second < deadline) it->second = deadline;
    });
  });
  return limits;
}

RateLimitTime parse_retry_after(std::string_view value, RateLimitTime now) {
  value = trim(value);
  if (value.empty()) return now + kDefaultRetryAfter;
  if (const std::optional<std::int64_t> delay = parse_whole(value)) {
    return *delay < 0 ? now + kDefaultRetryAfter : now + seconds(*delay);
  }
  if (const std::optional<RateLimitTime> date = parse_http_date(value)) return *date;
  return now + kDefaultRetryAfter;
}

RateLimitMap limits_from_response(long status,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  RateLimitTime now) {
  // Only the first line of the header counts, even when it is empty.
  for (const auto& [name, value] : headers) {
    if (!ascii::equal_ignoring_case(name, kRateLimitsHeader)) continue;
    if (!trim(value).empty()) return parse_rate_limits(value, now);
    break;
  }
  if (status != 429) return {};
  std::string_view retry_after;
  for (const auto& [name, value] : headers) {
    if (ascii::equal_ignoring_case(name, kRetryAfterHeader)) {
      retry_after = value;
      break;
    }
  }
  return {{std::string(kAllCategories), parse_retry_after(retry_after, now)}};
}

bool RateLimits::is_limited(std::string_view category, RateLimitTime now) const {
  std::shared_lock lock(mu_);
  RateLimitTime deadline = RateLimitTime::min();
  if (auto it = deadlines_.find(category); it != deadlines_.end()) deadline = it->second;
  if (auto it = deadlines_.find(kAllCategories); it != deadlines_.end()) deadline = std::max(deadline, it->second);
  return deadline > now;
}

void RateLimits::merge(const RateLimitMap& limits) {
  std::unique_lock lock(mu_);
  for (const auto& [category, deadline] : limits) {
    auto [it, inserted] = deadlines_.try_emplace(category, deadline);
    if (!inserted && it->second < deadline) it->second = deadline;
  }
}

}  // namespace report
