// The permission set: which page-to-shell commands a page may call, from which window and
// from which kind of origin. Resolved from grants over the permission catalogue.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/glob.hpp"
#include "config/permission_catalogue.hpp"

namespace korvaset::config {

// Where a grant applies: documents of the local asset origin, or listed remote addresses.
struct OriginKind {
  bool local = true;
  std::vector<base::Glob> remote_urls;  // remote only
};

struct ResolvedEntry {
  std::vector<base::Glob> windows;
  std::vector<base::Glob> webviews;
  std::optional<nlohmann::json> scope;
  OriginKind origin;
};

// A grant as written: a permission or set identifier ("core:default") for some windows.
struct Grant {
  std::string permission;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
};

// The calling document, as the web view reports it.
struct Caller {
  std::string window_label;
  bool local = false;  // served from the local asset origin
  std::string url;     // the document's origin as reported
};

struct PermissionSet {
  std::map<std::string, std::vector<ResolvedEntry>> allowed;  // by command identifier
  std::map<std::string, std::vector<ResolvedEntry>> denied;
  // Scope entries (what a command may act on, e.g. {"url": "https://*"}), allowed and denied:
  // those attached to one command, by command identifier, and those attached to a whole
  // namespace, by namespace key ("opener").
  std::map<std::string, std::vector<nlohmann::json>> command_scopes;
  std::map<std::string, std::vector<nlohmann::json>> global_scopes;
  std::map<std::string, std::vector<nlohmann::json>> denied_command_scopes;
  std::map<std::string, std::vector<nlohmann::json>> denied_global_scopes;

  // Allowed when an allowed entry applies to the caller and no denied entry does.
  bool allows(const std::string& command, const Caller& caller) const;
};

// "Command " + command + " not allowed by ACL"
std::string refusal_text(std::string_view command);

// Resolves grants against the catalogue; fails on an unknown permission or a window pattern
// that does not compile.
Result<PermissionSet> resolve_permissions(const Catalogue& catalogue,
                                          const std::vector<Grant>& grants);

// The product's single grant: `core:default` for window "main", local documents only.
std::vector<Grant> product_grants();

}  // namespace korvaset::config
