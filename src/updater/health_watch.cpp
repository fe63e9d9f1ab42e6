/*
 * Decides from a series of events whether a newly started version counts as healthy or calls for a
 * restore, and defines the text both sides exchange. HealthLines::feed cuts received bytes into
 * lines, parse_health_message turns a line into an event, and HealthWatch::on folds events into
 * one outcome. The message and channel builders share their prefixes with the parsers, so the two
 * directions stay in step.
 */
#include "updater/health_watch.hpp"

#include <charconv>

namespace korvaset::updater {

namespace {

// The trailing space belongs to the prefix, so "started" without a number or "started4711" matches
// nothing.
constexpr std::string_view kStarted = "started ";
constexpr std::string_view kPainted = "painted";
constexpr std::string_view kDescriptorPrefix = "fd:";
constexpr std::string_view kPathPrefix = "path:";

template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  // from_chars accepts a minus for signed types such as the int used for descriptors, so signs are
  // turned away first.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

HealthOutcome restore(RestoreReason reason) {
  return {HealthOutcome::Kind::restore, reason};
}

}  // namespace

std::string_view to_string(RestoreReason reason) {
  switch (reason) {
    case RestoreReason::ended_before_paint:
      return "the new version ended before showing its first page";
    case RestoreReason::no_paint_in_time:
      return "the new version showed no first page in time";
    case RestoreReason::installer_failed:
      return "the installer failed";
  }
  return "unknown";
}

HealthOutcome HealthWatch::on(const HealthEvent& event) {
  // The first verdict is final: a deadline or a crash that comes after painted still returns
  // healthy.
  if (outcome_.kind != HealthOutcome::Kind::waiting) return outcome_;
  using Kind = HealthEvent::Kind;
  switch (event.kind) {
    case Kind::started:
      if (!pid_) pid_ = event.pid;
      break;
    case Kind::painted:
      outcome_ = {HealthOutcome::Kind::healthy, std::nullopt};
      break;
    case Kind::program_ended:
      // A normal end before the first page is the user's (the window closed at once, or the
      // start was handed to an instance already running): nothing failed, nothing to put back.
      outcome_ = event.normal ? HealthOutcome{HealthOutcome::Kind::healthy, std::nullopt}
                              : restore(RestoreReason::ended_before_paint);
      break;
    case Kind::installer_ended:
      // A successful installer has started the program (or is about to); its failure leaves
      // nothing that could report.
      if (event.code != 0) outcome_ = restore(RestoreReason::installer_failed);
      break;
    case Kind::deadline:
      outcome_ = restore(RestoreReason::no_paint_in_time);
      break;
  }
  return outcome_;
}

std::string started_message(std::uint64_t pid) {
  return std::string(kStarted) + std::to_string(pid) + "\n";
}

std::string painted_message() {
  return std::string(kPainted) + "\n";
}

std::optional<HealthEvent> parse_health_message(std::string_view line) {
  // feed() cuts at the newline only, so a carriage return before it is still here.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line == kPainted) return HealthEvent{HealthEvent::Kind::painted};
  if (line.starts_with(kStarted)) {
    const auto pid = decimal<std::uint64_t>(line.substr(kStarted.size()));
    if (!pid || *pid == 0) return std::nullopt;
    HealthEvent e{HealthEvent::Kind::started};
    e.pid = *pid;
    return e;
  }
  return std::nullopt;
}

// A line may arrive in pieces, so the unfinished rest waits in pending_ for the next call: "pain"
// gives nothing, then "ted", a newline and "star" give one painted event and leave "star" waiting.
// A last line without its newline is never parsed.
std::vector<HealthEvent> HealthLines::feed(std::string_view bytes) {
  std::vector<HealthEvent> out;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!overlong_ && pending_.size() + part.size() <= kMaxHealthLine) {
      pending_.append(part);
    } else {
      // Once a line passes kMaxHealthLine, the rest of it is dropped up to its newline, which
      // keeps pending_ bounded and stops its tail from being read as a message of its own.
      overlong_ = true;
      pending_.clear();
    }
    if (end == std::string_view::npos) break;
    if (!overlong_) {
      if (auto e = parse_health_message(pending_)) out.push_back(*e);
    }
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

std::optional<HealthChannel> parse_health_channel(std::string_view value) {
  if (value.starts_with(kDescriptorPrefix)) {
    const auto fd = decimal<int>(value.substr(kDescriptorPrefix.size()));
    // 0 to 2 are the standard streams, never a channel of ours.
    if (!fd || *fd < 3) return std::nullopt;
    return HealthChannel{HealthChannel::Kind::descriptor, *fd, {}};
  }
  if (value.starts_with(kPathPrefix) && value.size() > kPathPrefix.size()) {
    return HealthChannel{HealthChannel::Kind::path, -1,
                         std::string(value.substr(kPathPrefix.size()))};
  }
  return std::nullopt;
}

// Undoes parse_health_channel: descriptor 5 becomes "fd:5", which parses back to the same channel.
std::string health_channel_value(const HealthChannel& channel) {
  return channel.kind == HealthChannel::Kind::descriptor
             ? std::string(kDescriptorPrefix) + std::to_string(channel.fd)
             : std::string(kPathPrefix) + channel.path;
}

}  // namespace korvaset::updater
