/*
 * Turns the permission set's JSON scopes into compiled entries, then checks page requests against
 * them. prepare_open_url runs first and puts the entries in the application state; the command
 * handler reads them there for each call. A request passes through read_request and
 * decide_open_url before the supplied open function runs on a spawned task. Failures travel back
 * as error results and reach the page through the reply.
 */
#include "opener/open_url.hpp"

#include <utility>

#include "framework/app.hpp"
#include "opener/facility.hpp"

namespace korvaset::opener {

namespace {

Result<ProgramRule> program_rule(const nlohmann::json& entry) {
  auto app = entry.find("app");
  // A null "app" counts as absent, so the default kind, none, applies.
  if (app == entry.end() || app->is_null()) return ProgramRule{};
  if (app->is_boolean())
    return ProgramRule{app->get<bool>() ? ProgramRule::Kind::any : ProgramRule::Kind::never, {}};
  if (app->is_string()) return ProgramRule{ProgramRule::Kind::named, app->get<std::string>()};
  return fail("an address entry's program rule must be true, false or a program name");
}

// The request's own arguments; the page may send anything.
struct Request {
  std::string url;
  std::optional<std::string> program;
};

Result<Request> read_request(const nlohmann::json& args) {
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return fail("open_url needs a url text");
  Request request{url->get<std::string>(), std::nullopt};
  // A missing or null "with" leaves program unset. An empty text still counts as a named program,
  // so an entry of kind none won't accept it.
  if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
    if (!with->is_string()) return fail("open_url's with must be a program name");
    request.program = with->get<std::string>();
  }
  return request;
}

}  // namespace

// Tells an unset program from a named one: with kind named and name "viewer", a request for
// "viewer" passes, while one without a program does not.
bool ProgramRule::accepts(const std::optional<std::string>& program) const {
  switch (kind) {
    case Kind::none:
      return !program;
    case Kind::any:
      return true;
    case Kind::never:
      return false;
    case Kind::named:
      return program && *program == name;
  }
  return false;
}

bool UrlEntry::matches(std::string_view url, const std::optional<std::string>& program) const {
  // Both tests must pass, so an address that fits the pattern is still no match when the program
  // rule rejects the request.
  return this->program.accepts(program) && pattern.matches(url);
}

Result<std::vector<UrlEntry>> compile_url_entries(std::span<const nlohmann::json> scopes) {
  std::vector<UrlEntry> entries;
  for (const auto& scope : scopes) {
    if (!scope.is_object()) return fail("a scope entry must be an object");
    auto url = scope.find("url");
    // Skipped before program_rule runs, so an entry without "url" cannot fail on its "app" value.
    if (url == scope.end()) continue;
    if (!url->is_string()) return fail("an address entry's url must be a text");
    auto pattern = base::Glob::compile(url->get<std::string>());
    if (!pattern)
      return fail("invalid address pattern '" + url->get<std::string>() +
                  "': " + pattern.error().message);
    auto rule = program_rule(scope);
    if (!rule) return std::unexpected(rule.error());
    entries.push_back({std::move(*pattern), std::move(*rule)});
  }
  return entries;
}

Result<UrlEntries> url_entries(const config::PermissionSet& permissions) {
  const std::string command = config::command_identifier(facility_id, open_url_command_name);
  auto gather = [&](const std::map<std::string, std::vector<nlohmann::json>>& by_command,
                    const std::map<std::string, std::vector<nlohmann::json>>& by_namespace) {
    // The order within a list only affects which invalid entry is reported first; for a decision,
    // one match anywhere in the list is enough.
    std::vector<nlohmann::json> scopes;
    if (auto it = by_command.find(command); it != by_command.end())
      scopes.insert(scopes.end(), it->second.begin(), it->second.end());
    if (auto it = by_namespace.find(facility_id); it != by_namespace.end())
      scopes.insert(scopes.end(), it->second.begin(), it->second.end());
    return compile_url_entries(scopes);
  };
  // Both lists must compile; one bad entry in either yields an error and no entries at all.
  auto denied = gather(permissions.denied_command_scopes, permissions.denied_global_scopes);
  if (!denied) return std::unexpected(denied.error());
  auto allowed = gather(permissions.command_scopes, permissions.global_scopes);
  if (!allowed) return std::unexpected(allowed.error());
  return UrlEntries{std::move(*denied), std::move(*allowed)};
}

std::string open_url_refusal(std::string_view url, const std::optional<std::string>& program) {
  std::string text = "Not allowed to open url " + std::string(url);
  if (program) text += " with " + *program;
  return text;
}

Result<void> decide_open_url(const UrlEntries& entries, const std::string& url,
                             const std::optional<std::string>& program) {
  // Denied entries go first so that an allowed match cannot override them. Their program rule
  // counts here too: a denied entry without "app" matches only requests that name no program.
  for (const auto& entry : entries.denied)
    if (entry.matches(url, program)) return fail(open_url_refusal(url, program));
  for (const auto& entry : entries.allowed)
    if (entry.matches(url, program)) return {};
  return fail(open_url_refusal(url, program));
}

Result<void> prepare_open_url(const framework::AppHandle& app) {
  auto entries = url_entries(app.config().permission_set);
  if (!entries) return std::unexpected(entries.error());
  // Reached only when both lists compiled, so the state never holds a partial set.
  app.set_state(std::move(*entries));
  return {};
}

framework::CommandHandler open_url_command(OpenFunction open) {
  return [open = std::move(open)](framework::AppHandle& app, const framework::CommandCaller&,
                                  const nlohmann::json& args, framework::CommandReply reply) {
    auto request = read_request(args);
    if (!request) return reply(std::unexpected(request.error()));
    // Stands in when no entries were stored: with both lists empty, decide_open_url falls through
    // to its final refusal.
    static const UrlEntries nothing_allowed;
    const UrlEntries* entries = app.state<UrlEntries>();
    if (auto allowed =
            decide_open_url(entries ? *entries : nothing_allowed, request->url, request->program);
        !allowed)
      return reply(std::unexpected(allowed.error()));
    // Starting a handler can take a while (a desktop file lookup, a spawn); never on the
    // thread that received the call.
    app.spawn([open, request = std::move(*request), reply] {
      // The task holds its own copies of open and reply and has taken over the request, so it can
      // outlive the handler call.
      auto opened = open(request.url, request.program);
      if (!opened) return reply(std::unexpected(opened.error()));
      reply(nlohmann::json(nullptr));
    });
  };
}

}  // namespace korvaset::opener
