// Test driver for the update hand-off: a windowless application with the real updater facility
// whose one endpoint is given on the command line. It checks, then downloads and installs the
// update on offer the way the shell does, so that a test can watch the process end.
//
//   update_driver <manifest-url> [more arguments, handed on to the installer]
//
// The public key comes from KORVASET_TEST_UPDATE_PUBKEY (test builds read it), the temporary
// folder from TMPDIR. Prints "finished chunks=<n> bytes=<n> total=<n|unknown>" once the download
// is complete and "released" when the pre-exit cleanup releases the application's resources; a
// successful launch then ends the process with exit code 0. Otherwise: 2 usage or set-up,
// 3 the check failed ("check=<kind>"), 4 no update, 5 the install failed ("install=<kind>").
#include <cstdio>
#include <memory>
#include <string>

#include "../unit/support/no_windows_platform.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "updater/facility.hpp"

namespace {

using namespace korvaset;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: update_driver <manifest-url> [arguments...]\n");
    return 2;
  }
  auto config = config::build_app_config();
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().message.c_str());
    return 2;
  }
  config->facility_settings["updater"]["endpoints"] = nlohmann::json::array({argv[1]});

  framework::Builder builder(std::make_unique<testing_support::NoWindowsPlatform>());
  builder.facility(updater::facility());
  auto app = builder.build(std::move(*config));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().message.c_str());
    return 2;
  }
  const framework::AppHandle handle = app->handle();
  handle.resources().add("probe", [] { say("released"); });

  auto outcome = updater::check(handle);
  if (!outcome) {
    say("check=" + std::string(updater::to_string(outcome.error().kind)) + " " +
        outcome.error().message);
    return 3;
  }
  if (!outcome->has_value()) return 4;

  std::size_t chunks = 0;
  std::size_t bytes = 0;
  std::string total = "unknown";
  const updater::UpdateError error = updater::download_and_install(
      handle, **outcome,
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        ++chunks;
        bytes += n;
        if (t) total = std::to_string(*t);
      },
      [&] {
        say("finished chunks=" + std::to_string(chunks) + " bytes=" + std::to_string(bytes) +
            " total=" + total);
      });
  say("install=" + std::string(updater::to_string(error.kind)) + " " + error.message);
  return 5;
}
