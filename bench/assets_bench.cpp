// Cost of answering one request for the local asset origin, set against the least work any
// answer needs: a one-shot Brotli decode of the same entry into a buffer of the right size.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assets/local_requests.hpp"

namespace {

using korvaset::assets::EmbeddedAsset;

constexpr std::string_view origin = "korvaset://localhost";
constexpr double target_ratio = 1.2;
const std::vector<std::string_view> names = {"index.html", "icon.png"};

const EmbeddedAsset* find_entry(std::string_view name) {
  const auto table = korvaset::assets::embedded_assets();
  const std::string key = "/" + std::string(name);
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedAsset& a) { return a.key == key; });
  return it == table.end() ? nullptr : &*it;
}

// The baseline allocates a fresh buffer per call because every answer hands its body over to
// the web view; only the size guessing is taken away.
bool plain_decode(const EmbeddedAsset& entry, std::string& out, std::size_t decoded_size) {
  out.assign(decoded_size, '\0');
  std::size_t size = decoded_size;
  const auto result = BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == decoded_size;
}

void bm_resolve(benchmark::State& state, std::string url) {
  const auto table = korvaset::assets::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = korvaset::assets::resolve(url, origin, table);
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void bm_plain(benchmark::State& state, const EmbeddedAsset* entry, std::size_t decoded_size) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (!plain_decode(*entry, out, decoded_size)) state.SkipWithError("decode failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Keeps the console output and remembers each benchmark's times per iteration: the median
// when repetitions are asked for, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  struct Times {
    double cpu_ns = 0;
    double real_ns = 0;
    bool from_median = false;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        auto& slot = times_[run.run_name.str()];
        if (median || !slot.from_median)
          slot = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime(), median};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<Times> times(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  struct Case {
    std::string_view name;
    std::size_t encoded_size;
    std::size_t decoded_size;
  };
  std::vector<Case> cases;
  for (auto name : names) {
    const EmbeddedAsset* entry = find_entry(name);
    if (!entry) {
      std::fprintf(stderr, "no embedded entry for %.*s\n", static_cast<int>(name.size()),
                   name.data());
      return 1;
    }
    const auto reference = korvaset::assets::brotli_decode(entry->brotli);
    const std::string url = std::string(origin) + "/" + std::string(name);
    const auto answer = korvaset::assets::resolve(url, origin, korvaset::assets::embedded_assets());
    std::string plain;
    // Both sides must produce the same bytes, or the comparison means nothing.
    if (!reference || !plain_decode(*entry, plain, reference->size()) || plain != *reference ||
        answer.status != 200 || answer.body != plain) {
      std::fprintf(stderr, "resolve and the plain decode disagree for %.*s\n",
                   static_cast<int>(name.size()), name.data());
      return 1;
    }
    cases.push_back({name, entry->brotli.size(), reference->size()});
    benchmark::RegisterBenchmark(("resolve/" + std::string(name)).c_str(), bm_resolve, url);
    benchmark::RegisterBenchmark(("plain/" + std::string(name)).c_str(), bm_plain, entry,
                                 reference->size());
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The ratio is taken from CPU time: on a shared machine wall time also counts the time the
  // benchmark spent waiting for a core, which says nothing about either side.
  std::printf("\n%-12s %8s %8s %12s %12s %6s %11s\n", "entry", "encoded", "decoded", "resolve cpu",
              "plain cpu", "ratio", "wall ratio");
  for (const auto& c : cases) {
    const auto resolve = reporter.times("resolve/" + std::string(c.name));
    const auto plain = reporter.times("plain/" + std::string(c.name));
    if (!resolve || !plain) continue;  // filtered out
    const double ratio = resolve->cpu_ns / plain->cpu_ns;
    std::printf("%-12.*s %8zu %8zu %9.0f ns %9.0f ns %5.2fx %10.2fx%s\n",
                static_cast<int>(c.name.size()), c.name.data(), c.encoded_size, c.decoded_size,
                resolve->cpu_ns, plain->cpu_ns, ratio, resolve->real_ns / plain->real_ns,
                ratio > target_ratio ? "  over target" : "");
  }
  std::printf(
      "target: resolve/plain <= %.2fx (%s)\n", target_ratio,
      reporter.times("resolve/index.html") && reporter.times("resolve/index.html")->from_median
          ? "medians of the repetitions"
          : "single runs; --benchmark_repetitions=N gives medians");
  benchmark::Shutdown();
  return 0;
}
