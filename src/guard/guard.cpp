#include "guard/guard.hpp"

namespace korvaset::guard {

namespace {

std::string usage_line() {
  return "usage: " + std::string(kProgramName) +
         " --previous VERSION --next VERSION [--helper PATH] -- PROGRAM [ARG...]";
}

void say(const Platform& platform, const std::string& line) {
  if (platform.log) platform.log(line);
}

}  // namespace

Result<Request> parse_arguments(const std::vector<std::string>& args) {
  Request request;
  std::optional<base::Version> previous, next;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) return fail(usage_line());
    const std::string& value = args[++i];
    if (a == "--previous" || a == "--next") {
      auto v = base::parse_version(value);
      if (!v) return fail(a + " is not a version: " + value);
      (a == "--previous" ? previous : next) = std::move(*v);
    } else if (a == "--helper") {
      if (!value.starts_with('/')) return fail("--helper is not an absolute path: " + value);
      request.helper = value;
    } else {
      return fail(usage_line());
    }
  }
  if (!previous || !next || i >= args.size()) return fail(usage_line());
  if (!args[i].starts_with('/')) return fail("the program is not an absolute path: " + args[i]);
  request.previous = std::move(*previous);
  request.next = std::move(*next);
  request.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return request;
}

std::vector<std::string> command_line(const Request& request) {
  std::vector<std::string> out = {"--previous", request.previous.text(), "--next",
                                  request.next.text()};
  if (!request.helper.empty()) {
    out.push_back("--helper");
    out.push_back(request.helper);
  }
  out.push_back("--");
  out.insert(out.end(), request.program.begin(), request.program.end());
  return out;
}

Report run_guard(const Request& request, const Platform& platform) {
  updater::HealthWatch watch;
  using Event = updater::HealthEvent;
  if (auto started = platform.start_program(); !started) {
    say(platform, "cannot start " + request.next.text() + ": " + started.error().message);
    watch.on(Event{Event::Kind::program_ended});  // never ran, so never painted
  }
  const Clock::time_point deadline = platform.now() + platform.deadline;
  while (watch.outcome().kind == updater::HealthOutcome::Kind::waiting) {
    const auto event = platform.next_event(deadline);
    watch.on(event ? *event : Event{Event::Kind::deadline});
  }

  Report report;
  report.outcome = watch.outcome();
  if (report.outcome.kind == updater::HealthOutcome::Kind::healthy) {
    report.message = "version " + request.next.text() + " is kept";
    return report;
  }
  const std::string why(updater::to_string(*report.outcome.reason));
  say(platform, why + "; putting " + request.previous.text() + " back");
  platform.stop_program();
  if (auto restored = platform.restore_previous(); !restored) {
    // The new version stays installed: nothing to remember, nothing the notice could say truly.
    report.ending = Ending::restore_failed;
    report.message = why + ", and " + request.previous.text() +
                     " could not be put back: " + restored.error().message;
    return report;
  }
  const updater::UpdateState state = updater::with_failed_update(
      updater::load_update_state(platform.state_file, platform.state_files), request.next);
  if (auto stored = updater::store_update_state(platform.state_file, state, platform.state_files);
      !stored) {
    say(platform, "cannot remember the failed version: " + stored.error().message);
  }
  report.ending = Ending::restored;
  report.message = why + "; " + request.previous.text() + " is back";
  if (auto started = platform.start_previous(); !started) {
    report.message += ", but could not be started: " + started.error().message;
  }
  return report;
}

}  // namespace korvaset::guard
