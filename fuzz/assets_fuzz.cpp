// Requests for the local asset origin, answered from the compiled-in table. Input: the address
// the web view asks for.
#include "assets/embedded_table.hpp"
#include "assets/local_requests.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  // The origins of both backends.
  for (const std::string_view origin : {"korvaset://localhost", "http://korvaset.localhost"}) {
    const std::string name = assets::requested_name(url, origin);
    const std::string key = assets::key_for(name);
    FUZZ_CHECK(key.starts_with('/'));
    FUZZ_CHECK(key.find("//") == std::string::npos);
    FUZZ_CHECK(assets::key_for(key) == key);
    const auto response = assets::resolve(url, origin, assets::embedded_assets());
    bool typed = false;
    for (const auto& [header, value] : response.headers) {
      if (header == "Content-Type") typed = !value.empty();
    }
    FUZZ_CHECK(typed || response.status != 200);
  }
  // Any content can be typed, under any name.
  (void)assets::content_type(url, url);
  return 0;
}
