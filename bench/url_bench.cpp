// Throughput of URL parsing plus serialization over every valid case of the conformance data.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace {

using korvaset::base::parse_url;
using korvaset::base::Url;

// `base` stays empty for an input that is parsed on its own.
struct Case {
  std::string input;
  std::optional<Url> base;
};

// An unreadable or malformed file gives an empty list, which parse_and_serialize reports as an
// error.
std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::ifstream in(std::string(KORVASET_TESTDATA) + "/whatwg-url-wpt/urltestdata.json");
  if (!in) return cases;
  const auto data = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!data.is_array()) return cases;
  for (const auto& t : data) {
    // Skips array elements that are not test objects and cases that are expected to fail, since
    // those have no href to serialize.
    if (!t.is_object() || t.value("failure", false)) continue;
    Case c{t.at("input").get<std::string>(), std::nullopt};
    if (t.contains("base") && t.at("base").is_string()) {
      auto base = parse_url(t.at("base").get<std::string>());
      if (!base) continue;
      c.base = std::move(*base);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// One iteration is a full pass over the cases, so the item and byte totals are multiplied by their
// number and summed length. Without `with_host_idna`, an input with any non-ASCII byte is dropped
// before timing starts; the base is not examined.
void parse_and_serialize(benchmark::State& state, bool with_host_idna) {
  std::vector<Case> cases = load_cases();
  if (cases.empty()) {
    state.SkipWithError("cannot read urltestdata.json");
    return;
  }
  if (!with_host_idna) {
    std::erase_if(cases, [](const Case& c) {
      // Read as unsigned char because a signed char could never reach 0x80.
      for (unsigned char ch : c.input)
        if (ch >= 0x80) return true;
      return false;
    });
  }
  std::size_t bytes = 0;
  for (const auto& c : cases) bytes += c.input.size();
  for (auto _ : state) {
    for (const auto& c : cases) {
      // The pointer refers into `cases`, which does not change during the loop; null means there
      // is no base.
      auto url = parse_url(c.input, c.base ? &*c.base : nullptr);
      if (url) {
        std::string href = url->href();
        benchmark::DoNotOptimize(href);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cases.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // Shows how many cases were kept, which differs between the two benchmarks when the filter drops
  // some.
  state.counters["urls"] = static_cast<double>(cases.size());
}

void BM_UrlParseHref(benchmark::State& state) {
  parse_and_serialize(state, true);
}
void BM_UrlParseHrefAsciiOnly(benchmark::State& state) {
  parse_and_serialize(state, false);
}

BENCHMARK(BM_UrlParseHref);
BENCHMARK(BM_UrlParseHrefAsciiOnly);

}  // namespace

BENCHMARK_MAIN();
