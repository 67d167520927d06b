#include "report/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "report/base/time_point.h"

namespace report {
namespace {

TEST(AppendJsonNumber, ShortestFormPlainOrExponent) {
  // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
  // range: 1e20 is written out in full while 1e21 becomes 1e+21, and 9.99e-7 is already below the
  // lower edge.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [number, expected] : cases) {
    std::string out;
    ASSERT_TRUE(append_json_number(out, number).has_value());
    EXPECT_EQ(out, expected);
    // The shortest form must still read back as the same double. This cannot tell -0.0 from 0.0,
    // which compare equal, so the sign of zero rests on the text comparison above.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), number) << out;
  }
}

TEST(AppendJsonNumber, NonFiniteFailsAndAppendsNothing) {
  for (double number : {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
    // Starts non-empty so that both a partial append and a cleared string would show.
    std::string out = "x";
    std::expected<void, Error> written = append_json_number(out, number);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(out, "x");
    // Only the prefix is compared, since the rest of the message depends on the value.
    EXPECT_EQ(written.error().text().rfind("json: unsupported value: ", 0), 0u) << written.error().text();
  }
}

constexpr std::int64_t k20240305T140709Z = 1'709'647'629;

TEST(AppendRfc3339, WritesTheZoneItCarries) {
  struct Case {
    TimePoint time;
    std::string_view expected;
  };
  // Each time is Unix seconds, nanoseconds and an offset in seconds east of UTC. The offset
  // changes the clock written, not the moment: 14:07:09 with 19'800 becomes 19:37:09+05:30.
  // Nanoseconds count forward even before 1970, so -1 with 999'999'999 is just short of the epoch.
  // Trailing zeros of the fraction are dropped, and a zero fraction is left out with its point.
  const Case cases[] = {
      {{k20240305T140709Z, 0, 0}, "2024-03-05T14:07:09Z"},
      {{k20240305T140709Z, 100'000'000, 0}, "2024-03-05T14:07:09.1Z"},
      {{k20240305T140709Z, 120'000'000, 0}, "2024-03-05T14:07:09.12Z"},
      {{k20240305T140709Z, 123'456'789, 3'600}, "2024-03-05T15:07:09.123456789+01:00"},
      {{k20240305T140709Z, 1, 0}, "2024-03-05T14:07:09.000000001Z"},
      {{k20240305T140709Z, 0, 3'600}, "2024-03-05T15:07:09+01:00"},
      {{k20240305T140709Z, 0, 19'800}, "2024-03-05T19:37:09+05:30"},
      {{k20240305T140709Z, 0, -12'600}, "2024-03-05T10:37:09-03:30"},
      // The offset moves the date across midnight, a leap day and a year.
      {{k20240305T140709Z - 14 * 3'600, 0, -3'600}, "2024-03-04T23:07:09-01:00"},
      {{1'709'164'800, 0, 0}, "2024-02-29T00:00:00Z"},
      {{1'735'689'599, 0, 3'600}, "2025-01-01T00:59:59+01:00"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 999'999'999, 0}, "1969-12-31T23:59:59.999999999Z"},
      {{-62'135'596'800, 0, 0}, "0001-01-01T00:00:00Z"},
      {{-62'167'219'200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253'402'300'799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{253'402'300'799 - 86'399, 0, 86'399}, "9999-12-31T23:59:59+23:59"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(append_rfc3339(out, c.time).has_value()) << c.expected;
    EXPECT_EQ(out, c.expected);
  }
}

TEST(AppendRfc3339, FailsOutsideWhatItCanExpress) {
  // The year limit applies to the date as written, after the offset is added: 253'402'300'799 is
  // the last second of 9999 in UTC, yet an offset of 60 pushes it into year 10000.
  const TimePoint cases[] = {
      {-62'167'219'201, 0, 0},         // year -1
      {-62'167'219'200, 0, -60},       // year -1 in its own zone
      {253'402'300'800, 0, 0},         // year 10000
      {253'402'300'799, 0, 60},        // year 10000 in its own zone
      {0, 0, 86'400},                  // offset of 24 hours
      {0, 0, -86'400},
      {std::numeric_limits<std::int64_t>::max(), 0, 0},
  };
  for (const TimePoint& time : cases) {
    std::string out = "x";
    EXPECT_FALSE(append_rfc3339(out, time).has_value()) << time.unix_seconds;
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonWriter, PlacesCommasAndColonsAndSortsMaps) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("a");
  json.begin_array();
  // Written as a subtraction because 9'223'372'036'854'775'808 does not fit a signed 64-bit
  // literal, even with a minus sign before it.
  json.integer(-9'223'372'036'854'775'807 - 1);
  json.unsigned_integer(18'446'744'073'709'551'615u);
  json.begin_object();
  json.end_object();
  json.begin_array();
  json.end_array();
  json.boolean(false);
  json.null();
  json.end_array();
  json.key("<v>");
  // Given out of order on purpose. Keys of a ValueMap come out in byte order, B (0x42), a, ab, b,
  // whereas keys passed to key() stay in call order: "a" precedes "<v>" in the output although '<'
  // is the smaller byte.
  json.value(ValueMap{{"b", ValueList{1, 2.5, "x", nullptr, true}},
                      {"ab", ValueMap{}},
                      {"a", "first: a prefix sorts before its extensions"},
                      {"B", 0}});
  json.key("t");
  json.time({0, 0, 0});
  json.end_object();
  ASSERT_FALSE(json.failed());
  EXPECT_EQ(out,
            R"({"a":[-9223372036854775808,18446744073709551615,{},[],false,null],)"
            R"("\u003cv\u003e":{"B":0,"a":"first: a prefix sorts before its extensions","ab":{},)"
            R"("b":[1,2.5,"x",null,true]},"t":"1970-01-01T00:00:00Z"})");
}

TEST(JsonWriter, KeepsTheFirstError) {
  std::string out;
  JsonWriter json(out);
  json.begin_array();
  json.number(1.5);
  // The bad number sits inside a list, so the error has to travel from the nested value up to the
  // writer.
  json.value(ValueList{std::numeric_limits<double>::infinity()});
  // Fails for another reason, an offset beyond 24 hours, and must not replace the stored error.
  // The calls after a failure remain allowed, so a caller can check once at the end.
  json.time({0, 0, 90'000});
  json.number(std::nan(""));
  json.end_array();
  ASSERT_TRUE(json.failed());
  EXPECT_EQ(json.error()->text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace report
