// Runs the update check against one endpoint, as the shell does at start, for
// bench/check_latency.py: one process per check so it compares fairly with one curl per fetch.
// Usage: check_latency_driver <endpoint> [checks-in-this-process]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/check.hpp"

int main(int argc, char** argv) {
  using namespace korvaset;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <endpoint> [count]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1;
  auto endpoint = base::parse_url(argv[1]);
  if (!endpoint) return 2;
  updater::CheckContext context;
  context.current_version = *base::parse_version("0.1.0");
  context.app_name = "Korvaset";
  context.target = updater::native_target();
  context.settings.endpoints.push_back(*endpoint);
  const auto platform = updater::native_check_platform();
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = updater::check_for_update(context, platform);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (!r || !r->has_value()) {
      std::fprintf(stderr, "check did not find the update: %s\n",
                   r ? "no update" : r.error().message.c_str());
      return 1;
    }
    if (count > 1) std::printf("%lld\n", static_cast<long long>(us));
  }
  return 0;
}
