// Page-to-shell commands: a page sends a command identifier with JSON arguments; the framework
// tests it against the permission set with the caller as the web view reports it, and only
// then reads the arguments and runs the command.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

using CommandHandler = std::function<Result<nlohmann::json>(
    AppHandle& app, const CommandCaller& caller, const nlohmann::json& args)>;

// How a backend hands a received call to the framework.
using CommandEndpoint = std::function<CommandResult(
    const std::string& command, const CommandCaller& caller,
    const std::function<Result<std::string>()>& read_body)>;

// The version of this framework, as the app namespace reports it.
inline constexpr const char* framework_version = "0.1.0";

// The largest argument body read from a page; larger calls fail without being parsed.
inline constexpr std::size_t max_command_body = 1024 * 1024;

// Runs one call. `read_body` is called only after the permission test has passed, because
// reading some bodies is itself unsafe before the caller is known.
CommandResult dispatch_command(AppHandle& app, const std::map<std::string, CommandHandler>& handlers,
                               const std::string& command, const CommandCaller& caller,
                               const std::function<Result<std::string>()>& read_body);

// The handlers of the framework's own namespaces (app, window) that this framework provides.
std::map<std::string, CommandHandler> builtin_commands();

}  // namespace korvaset::framework
