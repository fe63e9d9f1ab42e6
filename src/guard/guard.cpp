/*
 * Turns the guard's command line into a Request and back, and runs the trial of a new version from
 * start to verdict. Arguments are checked in full before a Request is handed out, so run_guard
 * works on parsed versions and absolute paths. run_guard itself touches no system call: it feeds
 * what the Platform reports into a HealthWatch until that decides, then either keeps the new
 * version or stops it, restores, records and restarts, in that order.
 */
#include "guard/guard.hpp"

namespace korvaset::guard {

namespace {

std::string usage_line() {
  return "usage: " + std::string(kProgramName) +
         " --previous VERSION --next VERSION [--helper PATH]"
         " [--installer PATH --installer-parameters TEXT] -- PROGRAM [ARG...]";
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Absolute on either system: "/…", a drive's "X:\…" or a share's "\\server\…". A drive without
// its backslash ("X:name") is relative to that drive's current folder, so it does not count.
bool is_absolute(std::string_view path) {
  if (path.starts_with('/')) return true;
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && path[2] == '\\') return true;
  // For "\\server\share" the search from index 2 finds the backslash at 8, and something follows
  // it, so it counts. "\\server\" has no share and "\\\x" no server name; both are refused.
  if (path.starts_with("\\\\")) {
    const auto server_end = path.find('\\', 2);
    return server_end != std::string_view::npos && server_end > 2 && server_end + 1 < path.size();
  }
  return false;
}

void say(const Platform& platform, const std::string& line) {
  if (platform.log) platform.log(line);
}

}  // namespace

Result<Request> parse_arguments(const std::vector<std::string>& args) {
  Request request;
  std::optional<base::Version> previous, next;
  bool has_parameters = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // Every option takes a value, and the next argument is that value whatever it looks like, even
    // "--". A repeated option overwrites the earlier one.
    if (i + 1 >= args.size()) return fail(usage_line());
    const std::string& value = args[++i];
    if (a == "--previous" || a == "--next") {
      auto v = base::parse_version(value);
      if (!v) return fail(a + " is not a version: " + value);
      (a == "--previous" ? previous : next) = std::move(*v);
    } else if (a == "--helper" || a == "--installer") {
      if (!is_absolute(value)) return fail(a + " is not an absolute path: " + value);
      (a == "--helper" ? request.helper : request.installer) = value;
    } else if (a == "--installer-parameters") {
      request.installer_parameters = value;
      // Kept apart from the text, because an empty parameter string is valid and must differ from
      // a missing option.
      has_parameters = true;
    } else {
      return fail(usage_line());
    }
  }
  // The index reaches the end both when "--" is missing and when nothing follows it, so args[i]
  // below exists.
  if (!previous || !next || i >= args.size()) return fail(usage_line());
  // Parameters belong to an installer; an installer always gets its parameters, even none.
  if (has_parameters != !request.installer.empty()) return fail(usage_line());
  if (!is_absolute(args[i])) return fail("the program is not an absolute path: " + args[i]);
  request.previous = std::move(*previous);
  request.next = std::move(*next);
  request.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return request;
}

std::vector<std::string> command_line(const Request& request) {
  std::vector<std::string> out = {"--previous", request.previous.text(), "--next",
                                  request.next.text()};
  // An empty path is left out, since parse_arguments would refuse it as not absolute.
  if (!request.helper.empty()) {
    out.push_back("--helper");
    out.push_back(request.helper);
  }
  if (!request.installer.empty()) {
    out.insert(out.end(), {"--installer", request.installer, "--installer-parameters",
                           request.installer_parameters});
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
  // Fixed once, after the start attempt: events that arrive later do not extend the trial.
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
  // Relies on the watch giving a reason with any outcome that ends the wait other than healthy.
  const std::string why(updater::to_string(*report.outcome.reason));
  say(platform, why + "; putting " + request.previous.text() + " back");
  // Must come before the restore: a program still running, or an installer still writing, would
  // get in the way of the files put back.
  platform.stop_program();
  if (auto restored = platform.restore_previous(); !restored) {
    // The new version stays installed: nothing to remember, nothing the notice could say truly.
    report.ending = Ending::restore_failed;
    report.message = why + ", and " + request.previous.text() +
                     " could not be put back: " + restored.error().message;
    return report;
  }
  // Recorded only after a successful restore and before the previous version starts, so the record
  // is already there when it runs. A failed write is logged and does not keep the user from
  // getting the program back.
  const updater::UpdateState state = updater::with_failed_update(
      updater::load_update_state(platform.state_file, platform.state_files), request.next);
  if (auto stored = updater::store_update_state(platform.state_file, state, platform.state_files);
      !stored) {
    say(platform, "cannot remember the failed version: " + stored.error().message);
  }
  report.ending = Ending::restored;
  report.message = why + "; " + request.previous.text() + " is back";
  // A failed start changes only the message; the ending stays restored.
  if (auto started = platform.start_previous(); !started) {
    report.message += ", but could not be started: " + started.error().message;
  }
  return report;
}

}  // namespace korvaset::guard
