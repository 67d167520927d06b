// Throughput of the JSON string escaper on log-like text, on each kernel
// the machine has (scalar, vector, wide), beside a memcpy of the same buffer
// so that they can be compared within one run:
//
//   build/bench/escape_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// Names read ACTION/TEXT/KERNEL; bytes_per_second is of the input. The
// widest kernel's rows make the product's calls, which name no kernel. The
// buffers are 64 MiB, larger than the last-level cache, as a big log is.
// write is the one-shot writer; stream escapes through a reused buffer of
// the size of libcurl's upload buffer (64 KiB), as the request body is sent,
// after the scan that gives the body its length (count); unscanned streams
// without it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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

enum class Kind { kPlain, kMixed, kHeavy, kUtf8 };

// Nine lines in ten of words in several scripts, as bench/make_log.py's
// "utf8" logs.
std::string utf8_line(std::mt19937_64& random) {
  static constexpr std::string_view kWords[] = {
      "Gr\xc3\xbc\xc3\x9f" "e", "K\xc3\xb6ln", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
      "\xe3\x83\xad\xe3\x82\xb0", "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0",
      "\xcf\x83\xcf\x86\xce\xac\xce\xbb\xce\xbc\xce\xb1", "\xd7\xa9\xd7\x92\xd7\x99\xd7\x90\xd7\x94",
      "\xe2\x82\xac", "\xf0\x9f\x9a\x80", "\xe2\x80\x94", "request"};
  std::string line = "2026-12-05T14:07:09.512Z INFO ";
  const unsigned words = 6 + static_cast<unsigned>(random() % 14);
  for (unsigned n = 0; n < words; ++n) {
    line += kWords[random() % std::size(kWords)];
    line += ' ';
  }
  if (random() % 20 == 0) line += "\"quoted\"";
  line += '\n';
  return line;
}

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
      case Kind::kUtf8:
        text += roll < 10 ? plain_line(random) : utf8_line(random);
        break;
    }
  }
  text.resize(kSize);
  return text;
}

const std::string& text_of(Kind kind) {
  static const std::string texts[] = {make_text(Kind::kPlain), make_text(Kind::kMixed), make_text(Kind::kHeavy),
                                      make_text(Kind::kUtf8)};
  return texts[static_cast<int>(kind)];
}

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_Memcpy(benchmark::State& state, Kind kind) {
  const std::string& text = text_of(kind);
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, text);
}

// The kernel a row names, or none for the product's calls.
using Kernel = std::optional<report::JsonEscaper>;

void BM_Write(benchmark::State& state, Kind kind, Kernel kernel) {
  const std::string& text = text_of(kind);
  std::string out;
  out.reserve(text.size() * 3);  // escape-heavy text grows 2.25 times
  for (auto _ : state) {
    out.clear();
    if (kernel) {
      report::append_json_string(out, text, *kernel);
    } else {
      report::append_json_string(out, text);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, text);
  state.counters["growth"] = static_cast<double>(out.size()) / static_cast<double>(text.size());
}

void BM_Stream(benchmark::State& state, Kind kind, Kernel kernel, bool scanned) {
  const std::string& text = text_of(kind);
  const report::JsonText scanned_text = kernel ? report::JsonText(text, *kernel) : report::JsonText(text);
  std::vector<char> buffer(64 << 10);
  for (auto _ : state) {
    report::JsonStringStream stream = kernel ? (scanned ? report::JsonStringStream(scanned_text, *kernel)
                                                        : report::JsonStringStream(text, *kernel))
                                             : (scanned ? report::JsonStringStream(scanned_text)
                                                        : report::JsonStringStream(text));
    while (stream.read(buffer.data(), buffer.size()) != 0) benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, text);
}

void BM_Count(benchmark::State& state, Kind kind, Kernel kernel) {
  const std::string& text = text_of(kind);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel ? report::json_escaped_size(text, *kernel) : report::json_escaped_size(text));
  }
  set_bytes(state, text);
}

}  // namespace

int main(int argc, char** argv) {
  using report::EscapeKernel;
  const std::pair<const char*, Kind> kinds[] = {
      {"plain", Kind::kPlain}, {"mixed", Kind::kMixed}, {"escape", Kind::kHeavy}, {"utf8", Kind::kUtf8}};
  const std::pair<const char*, EscapeKernel> kernels[] = {
      {"scalar", EscapeKernel::kScalar}, {"vector", EscapeKernel::kVector}, {"wide", EscapeKernel::kWide}};
  const EscapeKernel widest = report::JsonEscaper().kernel();
  for (const auto& [kind_name, kind] : kinds) {
    const std::string text = kind_name;
    benchmark::RegisterBenchmark(("memcpy/" + text).c_str(), BM_Memcpy, kind)->Unit(benchmark::kMillisecond);
    for (const auto& [kernel_name, named] : kernels) {
      Kernel kernel = report::JsonEscaper::of(named);
      if (!kernel) continue;
      if (named == widest) kernel.reset();
      const std::string suffix = "/" + text + "/" + kernel_name;
      benchmark::RegisterBenchmark(("write" + suffix).c_str(), BM_Write, kind, kernel)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("stream" + suffix).c_str(), BM_Stream, kind, kernel, true)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("unscanned" + suffix).c_str(), BM_Stream, kind, kernel, false)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("count" + suffix).c_str(), BM_Count, kind, kernel)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
