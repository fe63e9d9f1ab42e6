/*
 * Builds the facility whose setup decides what this launch becomes. The lock is tried first; a
 * later launch forwards its command line and ends there, while any other goes on to open the
 * endpoint and registers a cleanup for both. A lock that cannot be tried or an endpoint that
 * cannot be opened costs a warning, and setup still succeeds.
 */
#include "instance/facility.hpp"

#include "base/log.hpp"
#include "instance/guard.hpp"
#include "instance/transport.hpp"

namespace korvaset::instance {

namespace {

[[noreturn]] void forward_and_exit(framework::AppHandle& app, const std::string& identifier) {
  forward_to_running_instance(identifier);
  app.cleanup_before_exit();
  app.exit(0);
}

}  // namespace

framework::Facility facility(SecondLaunchHandler handler) {
  framework::Facility f;
  f.id = facility_id;
  f.setup = [handler = std::move(handler)](framework::AppHandle& app) -> Result<void> {
    const std::string& identifier = app.config().identifier;
    LockAttempt lock = take_instance_lock(identifier);
    if (role_for(lock.outcome) == Role::later_launch) forward_and_exit(app, identifier);
    if (lock.outcome == LockOutcome::failed)
      log::warn("single_instance runs without its lock: " + lock.error);

    // The callback outlives setup, so it keeps its own copies of app and handler; mutable lets it
    // pass that app by non-const reference.
    auto on_message = [app, handler](std::uint64_t kind, std::string_view payload) mutable {
      return handle_message(kind, payload, [&](const Forwarded& forwarded) {
        handler(app, forwarded.args, forwarded.cwd);
      });
    };
    std::unique_ptr<Held> endpoint;
    if (auto opened = open_endpoint(identifier, std::move(on_message)))
      endpoint = std::move(*opened);
    else
      log::warn("single_instance cannot be reached by later launches: " + opened.error().message);

    // Lock first, then the endpoint: a launch that starts in between becomes a first instance
    // of its own instead of finding a dead end.
    auto held = std::make_shared<std::pair<std::unique_ptr<Held>, std::unique_ptr<Held>>>(
        std::move(lock.lock), std::move(endpoint));
    // Either half may be null after a failure above, and reset() then does nothing.
    app.resources().add(lock_name(identifier), [held] {
      held->first.reset();
      held->second.reset();
    });
    return {};
  };
  return f;
}

}  // namespace korvaset::instance
