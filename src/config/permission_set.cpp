/*
 * Flattens grants into tables keyed by command identifier and decides from them whether a caller
 * may run a command. resolve_permissions takes each grant in turn, compiles its patterns, has
 * expand() follow its sets down to single permissions, and files an entry for each of their
 * commands under allowed or denied. PermissionSet::allows then reads these two tables; scopes are
 * collected beside them and play no part in its answer.
 */
#include "config/permission_set.hpp"

#include <set>

namespace korvaset::config {

namespace {

// An entry serves either local or remote callers: one marked local never applies to a remote
// caller, whatever URLs it holds. An empty window list matches nobody.
bool applies(const ResolvedEntry& e, const Caller& caller) {
  bool window = false;
  for (const auto& w : e.windows) window = window || w.matches(caller.window_label);
  if (!window) return false;
  if (caller.local) return e.origin.local;
  if (e.origin.local) return false;
  for (const auto& u : e.origin.remote_urls)
    if (u.matches(caller.url)) return true;
  return false;
}

Result<std::vector<base::Glob>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<base::Glob> out;
  for (const auto& p : patterns) {
    auto g = base::Glob::compile(p);
    if (!g) return fail("invalid pattern '" + p + "': " + g.error().message);
    out.push_back(std::move(*g));
  }
  return out;
}

// Collects the permissions a permission or set identifier stands for, through member sets.
Result<void> expand(const Catalogue& catalogue, const std::string& reference,
                    const std::string& context_key, std::set<std::string>& seen,
                    std::vector<std::pair<const CatalogueNamespace*, const Permission*>>& out) {
  // "key:id" names something in namespace "key" (which may itself contain ":"), a bare id
  // something in the namespace of the set that mentions it.
  std::string key = context_key, id = reference;
  // The last colon splits: core:window:default gives key core:window and id default.
  if (auto colon = reference.rfind(':'); colon != std::string::npos) {
    key = reference.substr(0, colon);
    id = reference.substr(colon + 1);
  }
  // Ends cycles between sets and keeps a permission reached twice from yielding double entries; a
  // repeat counts as success.
  if (!seen.insert(key + ":" + id).second) return {};
  auto ns = catalogue.find(key);
  if (ns == catalogue.end()) return fail("unknown permission namespace '" + key + "'");
  // Sets are looked up first, so a set hides a permission of the same id.
  if (auto set = ns->second.sets.find(id); set != ns->second.sets.end()) {
    // Members resolve against this set's own key, not the context it was reached from.
    for (const auto& member : set->second.permissions)
      if (auto r = expand(catalogue, member, key, seen, out); !r) return r;
    return {};
  }
  auto permission = ns->second.permissions.find(id);
  if (permission == ns->second.permissions.end())
    return fail("unknown permission '" + key + ":" + id + "'");
  out.emplace_back(&ns->second, &permission->second);
  return {};
}

}  // namespace

// Denials come first, so one that applies outweighs any number of allowances. A command with no
// allowing entry is refused.
bool PermissionSet::allows(const std::string& command, const Caller& caller) const {
  if (auto d = denied.find(command); d != denied.end())
    for (const auto& e : d->second)
      if (applies(e, caller)) return false;
  auto a = allowed.find(command);
  if (a == allowed.end()) return false;
  for (const auto& e : a->second)
    if (applies(e, caller)) return true;
  return false;
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<PermissionSet> resolve_permissions(const Catalogue& catalogue,
                                          const std::vector<Grant>& grants) {
  PermissionSet set;
  for (const auto& grant : grants) {
    auto windows = compile_all(grant.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_all(grant.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    auto remote = compile_all(grant.remote_urls);
    if (!remote) return std::unexpected(remote.error());
    // Fresh for each grant, so that two grants of one permission to different windows both take
    // effect.
    std::set<std::string> seen;
    std::vector<std::pair<const CatalogueNamespace*, const Permission*>> permissions;
    if (auto r = expand(catalogue, grant.permission, "core", seen, permissions); !r)
      return std::unexpected(r.error());
    for (const auto& [ns, p] : permissions) {
      ResolvedEntry entry{*windows, *webviews, std::nullopt, {grant.local, *remote}};
      for (const auto& command : p->allow)
        set.allowed[command_identifier(ns->command_namespace, command)].push_back(entry);
      for (const auto& command : p->deny)
        set.denied[command_identifier(ns->command_namespace, command)].push_back(entry);
      // A permission that names commands scopes those commands; one that names none scopes
      // its whole namespace.
      auto add_scopes = [&](std::map<std::string, std::vector<nlohmann::json>>& by_command,
                            std::map<std::string, std::vector<nlohmann::json>>& by_namespace,
                            const std::vector<nlohmann::json>& scopes) {
        if (scopes.empty()) return;
        if (p->allow.empty() && p->deny.empty()) {
          // Keyed by the catalogue key, such as core:window, unlike the command tables.
          auto& to = by_namespace[ns->key];
          to.insert(to.end(), scopes.begin(), scopes.end());
          return;
        }
        for (const auto* commands : {&p->allow, &p->deny})
          for (const auto& command : *commands) {
            auto& to = by_command[command_identifier(ns->command_namespace, command)];
            to.insert(to.end(), scopes.begin(), scopes.end());
          }
      };
      add_scopes(set.command_scopes, set.global_scopes, p->allow_scope);
      add_scopes(set.denied_command_scopes, set.denied_global_scopes, p->deny_scope);
    }
  }
  return set;
}

// Grants core:default alone, to local pages in window main. dialog, opener and updater are in the
// catalogue yet get no entry from this, so allows() refuses their commands.
std::vector<Grant> product_grants() {
  return {Grant{"core:default", {"main"}, {}, true, {}}};
}

}  // namespace korvaset::config
