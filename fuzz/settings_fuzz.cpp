// The updater section of the configuration.
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "updater/settings.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, false);
  if (json.is_discarded()) return 0;
  auto settings = updater::parse_updater_settings(json);
  if (!settings) return 0;
  for (const auto& endpoint : settings->endpoints) {
    // Without the switch that allows it, every endpoint is https.
    if (!settings->dangerous_insecure_transport_protocol) FUZZ_CHECK(endpoint.scheme == "https");
  }
  return 0;
}
