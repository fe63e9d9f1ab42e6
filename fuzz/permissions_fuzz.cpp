// Permission grants resolved over the catalogue, then asked about commands and callers. Input,
// one item per line, fields separated by TAB:
//   g <permission> <window patterns, comma-separated> <local 0|1> <remote URL patterns>
//   c <command identifier> <window label> <local 0|1> <document address>
#include <string>
#include <vector>

#include "config/permission_catalogue.hpp"
#include "config/permission_set.hpp"
#include "fuzz_support.hpp"

using namespace korvaset;

namespace {

std::vector<std::string> list(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const auto part : fuzz::split(text, ',', 64)) out.emplace_back(part);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<config::Grant> grants;
  std::vector<std::pair<std::string, config::Caller>> calls;
  for (const auto line : fuzz::split(fuzz::as_text(data, size), '\n', 256)) {
    const auto f = fuzz::split(line, '\t', 5);
    if (f.size() < 3) continue;
    const bool local = f.size() > 3 && f[3] == "1";
    const std::string_view last = f.size() > 4 ? f[4] : std::string_view();
    if (f[0] == "g") {
      grants.push_back({std::string(f[1]), list(f[2]), {}, local, list(last)});
    } else if (f[0] == "c") {
      calls.push_back({std::string(f[1]), {std::string(f[2]), local, std::string(last)}});
    }
  }
  auto set = config::resolve_permissions(config::permission_catalogue(), grants);
  if (!set) return 0;
  for (const auto& [command, caller] : calls) {
    const bool allowed = set->allows(command, caller);
    // Nothing is allowed without a grant, and only granted commands are.
    if (grants.empty()) FUZZ_CHECK(!allowed);
    if (allowed) FUZZ_CHECK(set->allowed.contains(command));
  }
  return 0;
}
