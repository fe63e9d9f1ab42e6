#include "framework/commands.hpp"

#include "framework/app.hpp"

namespace korvaset::framework {

namespace {

CommandResult error(std::string text) { return {false, std::move(text)}; }

}  // namespace

CommandResult dispatch_command(AppHandle& app, const std::map<std::string, CommandHandler>& handlers,
                               const std::string& command, const CommandCaller& caller,
                               const std::function<Result<std::string>()>& read_body) {
  // A call whose origin the web view cannot vouch for is refused like any other.
  const config::PermissionSet& permissions = app.config().permission_set;
  if (!caller.origin || caller.origin->empty() || *caller.origin == "null")
    return error(config::refusal_text(command));
  const bool local = *caller.origin == app.local_origin();
  if (!permissions.allows(command, {caller.window_label, local, *caller.origin}))
    return error(config::refusal_text(command));

  auto body = read_body();
  if (!body) return error(body.error().message);
  nlohmann::json args = nlohmann::json::object();
  if (!body->empty()) {
    args = nlohmann::json::parse(*body, nullptr, false);
    if (args.is_discarded()) return error("command arguments are not JSON");
  }
  if (!args.is_object()) return error("command arguments must be a JSON object");

  auto handler = handlers.find(command);
  if (handler == handlers.end()) return error("command " + command + " is not available");
  auto result = handler->second(app, caller, args);
  if (!result) return error(result.error().message);
  return {true, std::move(*result)};
}

std::map<std::string, CommandHandler> builtin_commands() {
  using json = nlohmann::json;
  std::map<std::string, CommandHandler> h;
  h["plugin:app|version"] = [](AppHandle& app, const CommandCaller&, const json&) -> Result<json> {
    return app.config().version;
  };
  h["plugin:app|name"] = [](AppHandle& app, const CommandCaller&, const json&) -> Result<json> {
    return app.config().product_name;
  };
  h["plugin:app|identifier"] = [](AppHandle& app, const CommandCaller&, const json&) -> Result<json> {
    return app.config().identifier;
  };
  h["plugin:app|framework_version"] = [](AppHandle&, const CommandCaller&, const json&) -> Result<json> {
    return framework_version;
  };
  h["plugin:app|supports_multiple_windows"] = [](AppHandle&, const CommandCaller&, const json&) -> Result<json> {
    return false;
  };
  // Window queries answer for the calling window unless the arguments name another one.
  auto window_query = [](auto read) {
    return [read](AppHandle& app, const CommandCaller& caller, const json& args) -> Result<json> {
      std::string label = caller.window_label;
      if (auto it = args.find("label"); it != args.end() && it->is_string()) label = *it;
      Window* w = app.window(label);
      if (!w) return fail("window not found: " + label);
      return read(*w);
    };
  };
  h["plugin:window|title"] = window_query([](Window& w) -> json { return w.title(); });
  h["plugin:window|inner_size"] = window_query([](Window& w) -> json {
    auto s = w.inner_size();
    return {{"width", static_cast<long>(s.width)}, {"height", static_cast<long>(s.height)}};
  });
  h["plugin:window|is_maximized"] = window_query([](Window& w) -> json { return w.is_maximized(); });
  h["plugin:window|scale_factor"] = window_query([](Window& w) -> json { return w.scale_factor(); });
  return h;
}

}  // namespace korvaset::framework
