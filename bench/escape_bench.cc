// Throughput of the JSON string escaper on log-like text, each beside a
// memcpy of the same buffer so the two can be compared within one run:
//
//   build/bench/escape_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// The buffers are 64 MiB, larger than the last-level cache, as a big log is.
// BM_Stream escapes through a reused buffer of the size libcurl's upload
// buffer has, as the request body is sent; BM_Count is the counting pass
// that gives the body its length.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "report/json/json_escape.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

// Plain ASCII log lines; each ends in a line feed, which needs an escape.
std::string plain_line(std::mt19937_64& random) {
  static constexpr std::string_view kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static constexpr std::string_view kPaths[] = {"/api/v1/items", "/health", "/api/v1/users/42/orders",
                                                "/static/app.js"};
  std::string line = "2024-03-05 14:07:09.";
  line += std::to_string(100 + random() % 900);
  line += ' ';
  line += kLevels[random() % 4];
  line += " [worker-" + std::to_string(random() % 16) + "] request id=" + std::to_string(random());
  line += " path=";
  line += kPaths[random() % 4];
  line += " status=200 took=" + std::to_string(random() % 500) + "ms\n";
  return line;
}

enum class Kind { kPlain, kMixed, kHeavy };

std::string make_text(Kind kind) {
  std::mt19937_64 random(7);
  std::string text;
  text.reserve(kSize + 512);
  while (text.size() < kSize) {
    const unsigned roll = static_cast<unsigned>(random() % 100);
    switch (kind) {
      case Kind::kPlain:
        text += plain_line(random);
        break;
      case Kind::kMixed:
        // About 2% of lines carry UTF-8, a few more quotes and markup.
        if (roll < 2) {
          text += "2024-03-05 14:07:09.500 INFO user=J\xc3\xb6rg city=M\xc3\xbcnchen "
                  "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac" "5\n";
        } else if (roll < 5) {
          text += "2024-03-05 14:07:09.501 WARN body=\"<a href='/x'>Tom & Jerry</a>\" len=31\n";
        } else {
          text += plain_line(random);
        }
        break;
      case Kind::kHeavy:
        text += "{\"k\":\"<v>\",\t\"a&b\":\"c:\\\\d\"}\x01\x1b[0m\r\n\xe2\x80\xa8\xe9";
        break;
    }
  }
  text.resize(kSize);
  return text;
}

const std::string& text_of(Kind kind) {
  static const std::string texts[] = {make_text(Kind::kPlain), make_text(Kind::kMixed),
                                      make_text(Kind::kHeavy)};
  return texts[static_cast<int>(kind)];
}

void BM_Escape(benchmark::State& state, Kind kind) {
  const std::string& text = text_of(kind);
  std::string out;
  out.reserve(text.size() * 2);
  for (auto _ : state) {
    out.clear();
    report::append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["growth"] = static_cast<double>(out.size()) / static_cast<double>(text.size());
}

void BM_Memcpy(benchmark::State& state, Kind kind) {
  const std::string& text = text_of(kind);
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_Stream(benchmark::State& state, Kind kind) {
  const std::string& text = text_of(kind);
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    report::JsonStringStream stream(text);
    while (stream.read(buffer.data(), buffer.size()) != 0) benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_Count(benchmark::State& state, Kind kind) {
  const std::string& text = text_of(kind);
  for (auto _ : state) benchmark::DoNotOptimize(report::json_escaped_size(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(BM_Memcpy, plain, Kind::kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Escape, plain, Kind::kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, mixed_utf8, Kind::kMixed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Escape, mixed_utf8, Kind::kMixed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, escape_heavy, Kind::kHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Escape, escape_heavy, Kind::kHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, plain, Kind::kPlain)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, mixed_utf8, Kind::kMixed)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, escape_heavy, Kind::kHeavy)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, plain, Kind::kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, mixed_utf8, Kind::kMixed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, escape_heavy, Kind::kHeavy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
