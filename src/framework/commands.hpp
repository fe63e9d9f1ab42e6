// Page-to-shell commands: a page sends a command identifier with JSON arguments; the framework
// tests it against the permission set with the caller as the web view reports it, and only
// then reads the arguments and runs the command.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace korvaset::framework {

class AppHandle;

// Who is calling, as the web view (never the page) reports it.
struct CommandCaller {
  std::string window_label;
  std::optional<std::string> origin;  // the calling document's origin; none when unknown
};

struct CommandResult {
  bool ok = false;
  nlohmann::json value;  // ok: the command's answer; otherwise a string with the error text
};

// Receives a call's result; runs exactly once, at once or later, on any thread.
using CommandDone = std::function<void(CommandResult)>;

// How a handler answers: copyable, callable from any thread, and only the first answer counts.
// A handler may answer before it returns or later (from a worker, once a dialog has closed).
// When every copy is gone without an answer the call fails with unanswered_command_text, so a
// page never waits forever on a handler that lost its reply.
class CommandReply {
 public:
  explicit CommandReply(CommandDone done);
  void operator()(Result<nlohmann::json> answer) const;
  // `hook` runs if the calling page ends before the call is answered (its process ended): the
  // handler takes back what it started for that page, a dialog say. The call is then already
  // answered with abandoned_command_text. Set after an abandonment, it runs at once; after an
  // answer, never.
  void on_abandon(std::function<void()> hook) const;

 private:
  friend class CallsInFlight;
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr const char* unanswered_command_text = "the command ended without an answer";
inline constexpr const char* abandoned_command_text = "the page ended before the command answered";

// The calls not yet answered, by the window they came from, so that a page that ends leaves no
// call waiting and nothing it asked for open. Any thread.
class CallsInFlight {
 public:
  void track(const std::string& window, const CommandReply& reply);
  // Answers every call still waiting from `window` and runs their abandon hooks.
  void abandon(const std::string& window);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::weak_ptr<CommandReply::State>>> calls_;
};

using CommandHandler = std::function<void(AppHandle& app, const CommandCaller& caller,
                                          const nlohmann::json& args, CommandReply reply)>;

// A handler that has its answer ready before it returns.
using ImmediateCommand = std::function<Result<nlohmann::json>(
    AppHandle& app, const CommandCaller& caller, const nlohmann::json& args)>;
CommandHandler immediate(ImmediateCommand command);

// How a backend hands a received call to the framework; `done` gets the result.
using CommandEndpoint =
    std::function<void(const std::string& command, const CommandCaller& caller,
                       const std::function<Result<std::string>()>& read_body, CommandDone done)>;

// The version of this framework, as the app namespace reports it.
inline constexpr const char* framework_version = "0.1.0";

// The largest argument body read from a page; larger calls fail without being parsed.
inline constexpr std::size_t max_command_body = 1024 * 1024;

// Runs one call and hands its result to `done`. `read_body` is called only after the permission
// test has passed, because reading some bodies is itself unsafe before the caller is known; it
// is never called after this function has returned. A call handed to its handler is tracked in
// `in_flight` when one is given.
void dispatch_command(AppHandle& app, const std::map<std::string, CommandHandler>& handlers,
                      const std::string& command, const CommandCaller& caller,
                      const std::function<Result<std::string>()>& read_body, CommandDone done,
                      CallsInFlight* in_flight = nullptr);

// The handlers of the framework's own namespaces (app, window) that this framework provides.
std::map<std::string, CommandHandler> builtin_commands();

}  // namespace korvaset::framework
