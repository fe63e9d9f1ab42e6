// The permission catalogue: for each command namespace key, its single permissions (each
// allowing or denying some commands, optionally with scope entries) and its named sets.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvaset::config {

struct Permission {
  std::string id;                  // "allow-open-url"
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::vector<nlohmann::json> allow_scope;  // scope entries, e.g. {"url": "https://*"}
  std::vector<nlohmann::json> deny_scope;
};

struct PermissionSetEntry {
  std::string id;                        // "default"
  std::vector<std::string> permissions;  // ids in this namespace, or "key:id" of another one
};

struct CatalogueNamespace {
  std::string key;                // "core:window", "opener"
  std::string command_namespace;  // "window", "opener"
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSetEntry> sets;
};

using Catalogue = std::map<std::string, CatalogueNamespace>;

// The catalogue of every namespace the shell knows, generated from the command lists below
// its declaration (an allow- and a deny- permission per command, plus the exceptions).
const Catalogue& permission_catalogue();

// "plugin:" + namespace + "|" + name
std::string command_identifier(const std::string& command_namespace, const std::string& name);

}  // namespace korvaset::config
