// korvaset-update-guard: the small program that watches the first start of a newly installed
// version. The old shell starts it at the hand-off; it outlives the old shell, starts the new
// version (or hears from it), and when the new version fails before its start page is on the
// screen it puts the previous version back, remembers the failed one for this user and starts
// the previous version with the same arguments. This file is its portable part: the command
// line and the sequence, with every system step injected.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "updater/health_watch.hpp"
#include "updater/update_state.hpp"

namespace korvaset::guard {

inline constexpr std::string_view kProgramName = "korvaset-update-guard";
// The guard's copy lives in a temporary folder of its own whose name carries this, so that it
// is never inside the folder an installation replaces.
inline constexpr std::string_view kGuardFolderMarker = "-guard-";

// What the guard is asked to watch.
struct Request {
  base::Version previous;  // the version put back on failure
  base::Version next;      // the version on trial
  // The privileged helper that puts the previous version back (Linux: the root helper that
  // pkexec runs with --restore); empty where the system needs none.
  std::string helper;
  // The installer the guard starts itself (Windows), with its parameters exactly as the shell
  // would hand them to it; empty where the shell starts the installer.
  std::string installer;
  std::string installer_parameters;
  // The program to start, then its arguments: the user's original ones.
  std::vector<std::string> program;
};

// korvaset-update-guard --previous VERSION --next VERSION [--helper PATH]
//                       [--installer PATH --installer-parameters TEXT] -- PROGRAM [ARG…]
// Versions are SemVer; PROGRAM, the helper and the installer absolute paths (/…, X:\… or
// \\server\…). Anything else is refused.
Result<Request> parse_arguments(const std::vector<std::string>& args);
std::vector<std::string> command_line(const Request& request);  // parse_arguments' inverse

// How the guard ends (its exit status; nobody waits for it, but a test and a developer read it).
enum class Ending : int {
  kept = 0,            // the new version proved itself (or was ended normally)
  restored = 3,        // the previous version is back and running, the failure remembered
  restore_failed = 4,  // the previous version could not be put back
  usage = 64,
};

using Clock = std::chrono::steady_clock;

// The system steps, in the order the guard takes them.
struct Platform {
  // Starts the new version with the health channel in its environment.
  std::function<Result<void>()> start_program;
  // The next thing heard from the new version (its messages, its end), waiting at most until
  // `until`; nullopt when that time has come first.
  std::function<std::optional<updater::HealthEvent>(Clock::time_point until)> next_event;
  // Ends whatever still runs of the new version; returns once it is gone.
  std::function<void()> stop_program;
  // Puts the previous version back; success once it is installed.
  std::function<Result<void>()> restore_previous;
  // Starts the restored program with the original arguments, unwatched.
  std::function<Result<void>()> start_previous;
  std::filesystem::path state_file;
  updater::UpdateStateFiles state_files;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds deadline = updater::kHealthDeadline;
  // Developer diagnostics; may be empty.
  std::function<void(std::string_view)> log;
};

// Fills in what is the same on every system: this user's state file, the diagnostics on
// stderr when KORVASET_LOG is set, and (test builds only) a shorter trial.
void use_user_settings(Platform& platform);

struct Report {
  Ending ending = Ending::kept;
  updater::HealthOutcome outcome;
  std::string message;  // why, for the diagnostics
};

// Starts and watches the new version (HealthWatch decides); on `restore`, stops it, restores the
// previous version, records failedVersion and noticePending in the state file, then starts the
// previous version. A start that fails counts as a failed version.
Report run_guard(const Request& request, const Platform& platform);

}  // namespace korvaset::guard
