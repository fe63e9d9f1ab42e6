// Throughput of SemVer comparison and parsing over the shared validity corpus plus versions
// shaped like our own release tags.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/semver.hpp"

namespace {

using korvaset::base::Version;

// Returns only strings that parse, so callers can dereference the parse result unchecked. Without
// the corpus file the generated versions remain, so the list is never empty.
std::vector<std::string> corpus_strings() {
  std::vector<std::string> out;
  std::ifstream in(std::string(KORVASET_TESTDATA) + "/semver/semver_validity.json");
  if (in) {
    for (const auto& c : nlohmann::json::parse(in)) {
      auto s = c.at("v").get<std::string>();
      if (korvaset::base::parse_version(s)) out.push_back(s);
    }
  }
  // Adds 192 versions, three per number: 5 gives "0.5.0", "1.5.3-rc.5" and
  // "1.5.3-beta.5+build.35".
  for (int i = 0; i < 64; ++i) {
    auto n = std::to_string(i);
    out.push_back("0." + n + ".0");
    out.push_back("1." + n + ".3-rc." + n);
    out.push_back("1." + n + ".3-beta." + n + "+build." + std::to_string(i * 7));
  }
  return out;
}

std::vector<Version> corpus_versions() {
  std::vector<Version> out;
  for (const auto& s : corpus_strings()) out.push_back(*korvaset::base::parse_version(s));
  return out;
}

void BM_Compare(benchmark::State& state) {
  const auto versions = corpus_versions();
  const std::size_t n = versions.size();
  std::size_t i = 0, j = n / 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvaset::base::compare(versions[i], versions[j]));
    if (++i == n) i = 0;
    if (++j == n) j = 0;
    // Without this extra step both indices would return to their starting pair after n compares.
    // With n = 192 the first pass begins at (0, 96) and the second at (0, 97).
    if (i == 0) j = (j + 1) % n;  // walk a different pairing each pass
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compare);

// Compares that get down to the build-metadata tie-break: the slowest path.
void BM_CompareBuildTieBreak(benchmark::State& state) {
  // The two differ only in the build part, "00042" against "0042", so everything before it
  // compares equal.
  auto a = *korvaset::base::parse_version("1.2.3-rc.1.alpha.7+build.00042.sha.5114f85");
  auto b = *korvaset::base::parse_version("1.2.3-rc.1.alpha.7+build.0042.sha.5114f85");
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvaset::base::compare(a, b));
    // Makes the compiler assume memory has changed, so it cannot compute the unchanging result
    // once and reuse it.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareBuildTieBreak);

void BM_Parse(benchmark::State& state) {
  const auto strings = corpus_strings();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto v = korvaset::base::parse_version(strings[i]);
    benchmark::DoNotOptimize(v);
    // Summed per iteration because the strings differ in length and the last pass may stop
    // partway.
    bytes += strings[i].size();
    if (++i == strings.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
