// Process entry of korvaset-install-update, which pkexec runs as root. It takes one request on
// its command line, carries it out or refuses it, and says why on standard error; the exit
// status tells the caller which (helper.hpp).
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "install_update/helper.hpp"
#include "install_update/system_posix.hpp"

namespace {

using namespace korvaset::install_update;

Outcome carry_out(const Request& request) {
  return std::visit(
      [](const auto& r) -> Outcome {
        using Mode = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<Mode, InstallRequest>) return install(r);
        if constexpr (std::is_same_v<Mode, RestoreRequest>) return restore(r);
      },
      request);
}

Outcome run(const std::vector<std::string>& args) {
  auto request = parse_arguments(args);
  if (!request) return request.error();
  if (auto settled = settle_process(); !settled) return settled.error();
  return carry_out(*request);
}

}  // namespace

int main(int argc, char** argv) {
  const Outcome outcome = run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!outcome.message.empty()) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                 outcome.message.c_str());
  }
  return static_cast<int>(outcome.status);
}
