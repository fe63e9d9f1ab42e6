// A later launch's side of the guard, on its own so that the launcher can use it without
// linking the application framework.
#include <thread>

#include "base/log.hpp"
#include "instance/guard.hpp"
#include "instance/payload.hpp"
#include "instance/transport.hpp"

namespace korvaset::instance {

void forward_to_running_instance(std::string_view identifier) {
  std::unique_ptr<Link> link;
  ForwardSteps steps;
  steps.find = [&] { return (link = connect_to_endpoint(identifier)) != nullptr; };
  steps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  steps.send = [&](std::uint64_t kind, std::string_view payload,
                   std::chrono::milliseconds timeout) {
    return link->send(kind, payload, timeout);
  };
  const std::string payload = encode_payload(current_directory(), command_line());
  if (auto diagnostic = forward_to_running_instance(steps, payload)) log::error(*diagnostic);
}

}  // namespace korvaset::instance
