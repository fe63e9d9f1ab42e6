// How the update guard judges a newly installed version: from what it hears (the program started,
// showed its first page, ended; the installer ended; the deadline passed) it decides, once,
// whether the new version has proved itself or the previous one must be put back. Also the
// one-line messages the program sends the guard over the channel named by kHealthEnvironment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaset::updater {

// A new version has this long from its start to show its first page.
inline constexpr std::chrono::seconds kHealthDeadline{60};

// Names the channel to the guard in the environment of the program it watches; the program
// reports on it and takes it out of its environment, so nothing it starts inherits it.
inline constexpr std::string_view kHealthEnvironment = "KORVASET_UPDATE_HEALTH";

struct HealthEvent {
  enum class Kind {
    started,          // the program says it runs, with its process id
    painted,          // the start page's first paint
    program_ended,    // the watched program is gone
    installer_ended,  // the installer that was to start the program ended
    deadline,         // kHealthDeadline passed since the program was started
  };
  Kind kind = Kind::started;
  std::uint64_t pid = 0;  // started
  // program_ended: whether it ended normally (exit status 0); installer_ended: its exit status.
  bool normal = false;
  int code = 0;
};

enum class RestoreReason {
  ended_before_paint,  // exited with a failure status or crashed before its first page
  no_paint_in_time,    // still no first page when the deadline passed
  installer_failed,    // the installer ended with a failure, so the program never came
};

struct HealthOutcome {
  enum class Kind {
    waiting,   // nothing decided yet
    healthy,   // the new version stays (its first page showed, or it was ended normally)
    restore,   // put the previous version back and start it
  };
  Kind kind = Kind::waiting;
  std::optional<RestoreReason> reason;  // restore only

  friend bool operator==(const HealthOutcome&, const HealthOutcome&) = default;
};

std::string_view to_string(RestoreReason reason);

// The decision table. Only the first decision counts: once healthy or restore, later events
// change nothing (a program ending after its first page is an ordinary end; a paint reported
// after the deadline comes too late).
class HealthWatch {
 public:
  HealthOutcome on(const HealthEvent& event);
  const HealthOutcome& outcome() const { return outcome_; }
  // The process id the program reported, once it has.
  std::optional<std::uint64_t> program() const { return pid_; }

 private:
  HealthOutcome outcome_;
  std::optional<std::uint64_t> pid_;
};

// ---- the channel's messages: one line each, ASCII ------------------------------------------------

std::string started_message(std::uint64_t pid);  // "started <pid>\n"
std::string painted_message();                   // "painted\n"

// One line without its line feed; nullopt for anything that is not a message (the guard ignores
// it).
std::optional<HealthEvent> parse_health_message(std::string_view line);

// A message is a few dozen bytes: a longer line is none, and is dropped up to its line feed
// rather than kept growing.
inline constexpr std::size_t kMaxHealthLine = 64;

// Splits what the channel brings, in whatever pieces it arrives, into the messages it holds.
class HealthLines {
 public:
  // The messages completed by `bytes`, in order; lines that are no message are left out.
  std::vector<HealthEvent> feed(std::string_view bytes);

 private:
  std::string pending_;
  bool overlong_ = false;  // the line being read has passed kMaxHealthLine
};

// KORVASET_UPDATE_HEALTH's value: "fd:<n>" (POSIX: an inherited descriptor) or "path:<p>" (a
// file system path, such as a named pipe). nullopt for anything else.
struct HealthChannel {
  enum class Kind { descriptor, path };
  Kind kind = Kind::descriptor;
  int fd = -1;
  std::string path;
};
std::optional<HealthChannel> parse_health_channel(std::string_view value);
std::string health_channel_value(const HealthChannel& channel);

}  // namespace korvaset::updater
