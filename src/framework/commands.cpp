/*
 * Takes a page's call through the permission test, argument parsing and handler lookup, and sees
 * that its result callback runs once. Failures up to the lookup answer directly; after it the
 * callback lives in a state shared by the copies of the reply, where an answer, an abandonment and
 * destruction compete for it and the first to take it wins. The in-flight table holds those states
 * weakly by window, so that the calls of a page that ended can be answered from outside. The
 * built-in app and window queries take the same path and answer before they return.
 */
#include "framework/commands.hpp"

#include <mutex>
#include <utility>

#include "framework/app.hpp"

namespace korvaset::framework {

namespace {

CommandResult error(std::string text) {
  return {false, std::move(text)};
}

}  // namespace

struct CommandReply::State {
  std::mutex mutex;
  CommandDone done;  // emptied by the first answer
  std::function<void()> on_abandon;
  bool abandoned = false;

  // Runs when the last reply copy goes; the weak pointers in the in-flight table do not delay it.
  // No lock is needed, as nobody else can reach the state by then.
  ~State() {
    if (done) done(error(unanswered_command_text));
  }

  // Takes the callback and the hook in one locked step, so a reply racing on another thread either
  // wins outright or finds done empty and is dropped.
  void abandon() {
    CommandDone answer;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      if (!done) return;
      // Makes a hook set from now on run at once, where one set after a normal answer is
      // discarded.
      abandoned = true;
      answer = std::exchange(done, nullptr);
      hook = std::exchange(on_abandon, nullptr);
    }
    // Answered before the hook runs: if the hook makes the handler reply, say by closing its
    // dialog, that reply comes second and is ignored.
    answer(error(abandoned_command_text));
    if (hook) hook();
  }
};

CommandReply::CommandReply(CommandDone done) : state_(std::make_shared<State>()) {
  state_->done = std::move(done);
}

void CommandReply::operator()(Result<nlohmann::json> answer) const {
  CommandDone done;
  {
    std::lock_guard lock(state_->mutex);
    done = std::exchange(state_->done, nullptr);
    // An answered call has nothing left to take back; dropping the hook also frees what it
    // captured.
    state_->on_abandon = nullptr;
  }
  if (!done) return;
  done(answer ? CommandResult{true, std::move(*answer)} : error(answer.error().message));
}

void CommandReply::on_abandon(std::function<void()> hook) const {
  {
    std::lock_guard lock(state_->mutex);
    // Still open: the hook is kept, replacing any earlier one.
    if (state_->done) {
      state_->on_abandon = std::move(hook);
      return;
    }
    if (!state_->abandoned) return;  // answered: nothing to take back
  }
  // Called outside the lock, because the hook may use this same reply.
  if (hook) hook();
}

void CallsInFlight::track(const std::string& window, const CommandReply& reply) {
  std::lock_guard lock(mutex_);
  auto& calls = calls_[window];
  // Drops states already destroyed, so the list does not grow with each call a window ever made.
  // An answered call whose reply is still held stays listed, and abandoning it does nothing.
  std::erase_if(calls, [](const auto& call) { return call.expired(); });
  calls.push_back(reply.state_);
}

void CallsInFlight::abandon(const std::string& window) {
  std::vector<std::weak_ptr<CommandReply::State>> calls;
  {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(window);
    if (it == calls_.end()) return;
    // Taken out whole, so a call tracked from here on starts a new list and is not abandoned with
    // these.
    calls = std::move(it->second);
    calls_.erase(it);
  }
  // Answers and hooks run without the lock: a hook may start another call.
  for (const auto& call : calls)
    if (auto state = call.lock()) state->abandon();
}

CommandHandler immediate(ImmediateCommand command) {
  return [command = std::move(command)](AppHandle& app, const CommandCaller& caller,
                                        const nlohmann::json& args,
                                        CommandReply reply) { reply(command(app, caller, args)); };
}

void dispatch_command(AppHandle& app, const std::map<std::string, CommandHandler>& handlers,
                      const std::string& command, const CommandCaller& caller,
                      const std::function<Result<std::string>()>& read_body, CommandDone done,
                      CallsInFlight* in_flight) {
  // A call whose origin the web view cannot vouch for is refused like any other.
  const config::PermissionSet& permissions = app.config().permission_set;
  // Browsers write an opaque origin, such as that of a sandboxed frame, as "null"; it identifies
  // no particular site.
  if (!caller.origin || caller.origin->empty() || *caller.origin == "null")
    return done(error(config::refusal_text(command)));
  const bool local = *caller.origin == app.local_origin();
  // Tested before the handler lookup, so a refused caller gets the same text whether or not the
  // command exists.
  if (!permissions.allows(command, {caller.window_label, local, *caller.origin}))
    return done(error(config::refusal_text(command)));

  auto body = read_body();
  if (!body) return done(error(body.error().message));
  nlohmann::json args = nlohmann::json::object();
  // An empty body means no arguments and leaves args as {}.
  if (!body->empty()) {
    // Exceptions are turned off here: malformed text yields a discarded value, tested next.
    args = nlohmann::json::parse(*body, nullptr, false);
    if (args.is_discarded()) return done(error("command arguments are not JSON"));
  }
  // Valid JSON such as [1] or 3 stops here, so handlers can look up arguments by key.
  if (!args.is_object()) return done(error("command arguments must be a JSON object"));

  auto handler = handlers.find(command);
  if (handler == handlers.end()) return done(error("command " + command + " is not available"));
  CommandReply reply(std::move(done));
  // Tracked before the handler starts, so a page that ends while it runs is covered.
  if (in_flight) in_flight->track(caller.window_label, reply);
  // args lives until this function returns; a handler that answers later must copy what it needs.
  handler->second(app, caller, args, std::move(reply));
}

std::map<std::string, CommandHandler> builtin_commands() {
  using json = nlohmann::json;
  std::map<std::string, CommandHandler> h;
  h["plugin:app|version"] =
      immediate([](AppHandle& app, const CommandCaller&, const json&) -> Result<json> {
        return app.config().version;
      });
  h["plugin:app|name"] =
      immediate([](AppHandle& app, const CommandCaller&, const json&) -> Result<json> {
        return app.config().product_name;
      });
  h["plugin:app|identifier"] =
      immediate([](AppHandle& app, const CommandCaller&, const json&) -> Result<json> {
        return app.config().identifier;
      });
  h["plugin:app|framework_version"] =
      immediate([](AppHandle&, const CommandCaller&, const json&) -> Result<json> {
        return framework_version;
      });
  h["plugin:app|supports_multiple_windows"] = immediate(
      [](AppHandle&, const CommandCaller&, const json&) -> Result<json> { return false; });
  // Window queries answer for the calling window unless the arguments name another one.
  auto window_query = [](auto read) {
    return immediate(
        [read](AppHandle& app, const CommandCaller& caller, const json& args) -> Result<json> {
          std::string label = caller.window_label;
          // A label that is not a string, such as 5, is ignored and the calling window answers.
          if (auto it = args.find("label"); it != args.end() && it->is_string()) label = *it;
          // The window lookup is main thread only, so these queries must be dispatched there.
          Window* w = app.window(label);
          if (!w) return fail("window not found: " + label);
          return read(*w);
        });
  };
  h["plugin:window|title"] = window_query([](Window& w) -> json { return w.title(); });
  h["plugin:window|inner_size"] = window_query([](Window& w) -> json {
    auto s = w.inner_size();
    return {{"width", static_cast<long>(s.width)}, {"height", static_cast<long>(s.height)}};
  });
  h["plugin:window|is_maximized"] =
      window_query([](Window& w) -> json { return w.is_maximized(); });
  h["plugin:window|scale_factor"] =
      window_query([](Window& w) -> json { return w.scale_factor(); });
  return h;
}

}  // namespace korvaset::framework
