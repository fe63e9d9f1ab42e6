// The single-instance guard's own logic, free of any operating system: object names, who is
// the first instance, the framed exchange between two launches, and the later launch's steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "instance/payload.hpp"

namespace korvaset::instance {

// Both names are derived from the application identifier so that two products (or a test
// build next to a product build with another identifier) never meet.
std::string lock_name(std::string_view identifier);      // identifier + "-sim"
std::string endpoint_name(std::string_view identifier);  // identifier + "-siw"

enum class LockOutcome {
  acquired,        // nobody else holds it: this is the first instance
  held_elsewhere,  // a running instance holds it
  failed,          // the lock could not even be tried (no folder, say)
};

enum class Role { first_instance, later_launch };

// Only a lock positively held by someone else makes a later launch: when the lock cannot be
// tried at all, refusing to start would lock the user out of the program.
constexpr Role role_for(LockOutcome outcome) {
  return outcome == LockOutcome::held_elsewhere ? Role::later_launch : Role::first_instance;
}

// How long a later launch looks for the running instance and waits for its answer.
inline constexpr int search_attempts = 40;
inline constexpr std::chrono::milliseconds search_interval{25};
inline constexpr std::chrono::milliseconds send_timeout{10000};

std::string endpoint_not_found_diagnostic();
std::string forward_failed_diagnostic(int code);

// One message on the wire: the kind as 8 bytes and the payload length as 4 bytes, both little
// endian, then the payload; the answer is 8 bytes, little endian.
inline constexpr std::size_t frame_header_bytes = 12;
inline constexpr std::size_t answer_bytes = 8;
// Far above any command line the system accepts; a longer frame is not from a launch of ours.
inline constexpr std::size_t max_payload_bytes = 16 * 1024 * 1024;

std::string encode_frame(std::uint64_t kind, std::string_view payload);
std::string encode_answer(std::uint64_t answer);
// nullopt unless `bytes` is exactly one answer.
std::optional<std::uint64_t> decode_answer(std::string_view bytes);

// Collects one frame from bytes as they arrive, in pieces of any size.
class FrameReader {
 public:
  enum class State { incomplete, complete, invalid };

  // Takes at most wanted() bytes of `bytes`; the rest belongs to nobody and is dropped.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // Bytes to read next: the rest of the header, then the rest of the payload (0 once complete
  // or invalid). Reading no more than this never takes bytes past the frame.
  std::size_t wanted() const;
  std::uint64_t kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  State state_ = State::incomplete;
  std::string header_;
  std::uint64_t kind_ = 0;
  std::size_t length_ = 0;
  std::string payload_;
};

using SecondLaunchCallback = std::function<void(const Forwarded&)>;

// The running instance's reaction to one message: a payload of a known kind goes to `handler`;
// the answer is the same whatever the kind, so a newer launch is never left waiting.
std::uint64_t handle_message(std::uint64_t kind, std::string_view payload,
                             const SecondLaunchCallback& handler);

// The later launch's side, with the operating system supplied by the caller.
struct ForwardSteps {
  std::function<bool()> find;  // one attempt to reach the running instance
  std::function<void(std::chrono::milliseconds)> sleep;
  // Delivers one message and waits for the answer; the error is the system's error code.
  std::function<std::expected<void, int>(std::uint64_t kind, std::string_view payload,
                                         std::chrono::milliseconds timeout)>
      send;
};

// Looks for the running instance and forwards `payload` (kind 1543) to it. Returns the
// error-level diagnostic to record, if something went wrong; the launch ends either way.
std::optional<std::string> forward_to_running_instance(const ForwardSteps& steps,
                                                       std::string_view payload);

}  // namespace korvaset::instance
