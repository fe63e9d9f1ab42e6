// The operating system's half of the single-instance guard: the per-user lock, the endpoint the
// first instance answers on, and the later launch's connection to it. One backend per platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "instance/guard.hpp"

namespace korvaset::instance {

// Something the first instance holds until the object is destroyed, on any thread.
class Held {
 public:
  virtual ~Held() = default;
};

struct LockAttempt {
  LockOutcome outcome = LockOutcome::failed;
  std::unique_ptr<Held> lock;  // set when acquired
  std::string error;           // why, when failed
};

// Tries the lock named after `identifier` without waiting.
LockAttempt take_instance_lock(std::string_view identifier);

// Lets the held lock survive an exec of the shell's main program (the launcher's hand-over);
// the lock is then released only when that program ends. The caller must not destroy `lock`
// before the exec.
bool keep_lock_across_exec(Held& lock);

// Forwards this process's working directory and arguments to the running instance, waiting
// as a later launch does; failures go to the diagnostic log.
void forward_to_running_instance(std::string_view identifier);

// Called on the main thread for each message; returns the answer to send back.
using MessageHandler = std::function<std::uint64_t(std::uint64_t kind, std::string_view payload)>;

// Starts answering later launches from the main loop. A leftover endpoint of a crashed instance
// is replaced: the caller holds the lock, so nothing alive can own it.
Result<std::unique_ptr<Held>> open_endpoint(std::string_view identifier, MessageHandler handler);

// A later launch's connection to the running instance.
class Link {
 public:
  virtual ~Link() = default;
  // Sends one message and waits for the answer; the error is the system's error code.
  virtual std::expected<void, int> send(std::uint64_t kind, std::string_view payload,
                                        std::chrono::milliseconds timeout) = 0;
};

// nullptr while no running instance of this user answers at the endpoint.
std::unique_ptr<Link> connect_to_endpoint(std::string_view identifier);

// Empty when it cannot be read (removed, say).
std::string current_directory();
// This process's arguments, program path first.
std::vector<std::string> command_line();

}  // namespace korvaset::instance
