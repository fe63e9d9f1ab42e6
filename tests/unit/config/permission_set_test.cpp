/*
 * Checks which commands a window may call once grants are resolved against the permission
 * catalogue. The expected command table, turned into full identifiers by expected_identifiers, is
 * compared with the resolved product set in both directions, so an extra command fails as surely
 * as a missing one. Other tests resolve small grants of their own to pin label patterns, denial
 * and remote addresses. The last one confirms that build_app_config carries the same result.
 */
#include "config/permission_set.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/app_config.hpp"

namespace korvaset::config {
namespace {

// The commands the framework's default sets allow, written out independently of the catalogue.
const std::map<std::string, std::vector<std::string>> expected_allowed = {
    {"app",
     {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows", "framework_version"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows",    "scale_factor",
                "inner_position",     "outer_position",
                "inner_size",         "outer_size",
                "is_fullscreen",      "is_minimized",
                "is_maximized",       "is_focused",
                "is_decorated",       "is_resizable",
                "is_maximizable",     "is_minimizable",
                "is_closable",        "is_visible",
                "is_enabled",         "title",
                "current_monitor",    "primary_monitor",
                "monitor_from_point", "available_monitors",
                "cursor_position",    "theme",
                "is_always_on_top",   "activity_name",
                "scene_identifier",   "internal_toggle_maximize"}},
};

// Joins namespace and command into the form that allows expects: "event" and "listen" become
// "plugin:event|listen".
std::set<std::string> expected_identifiers() {
  std::set<std::string> ids;
  for (const auto& [ns, commands] : expected_allowed)
    for (const auto& c : commands) ids.insert("plugin:" + ns + "|" + c);
  return ids;
}

// Resolved once on first use and then shared as const, so no test can change what another one
// sees.
const PermissionSet& product() {
  static const PermissionSet set = *resolve_permissions(permission_catalogue(), product_grants());
  return set;
}

// The caller that the product grant is meant for; the refused callers below differ from it in
// window label, in the local flag or in both flag and address.
const Caller start_page{"main", true, "korvaset://localhost"};

TEST(PermissionSet, TheProductGrantAllowsExactlyTheNinetyTwoDefaults) {
  std::set<std::string> resolved;
  for (const auto& [id, entries] : product().allowed) resolved.insert(id);
  // The count is checked apart from the contents so that a change made to both the product grants
  // and the expected table still shows up. The table adds up to 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 +
  // 28 = 92.
  EXPECT_EQ(resolved.size(), 92u);
  EXPECT_EQ(resolved, expected_identifiers());
  // Denied entries override allowed ones, so a stray one here would take away a command that the
  // allowed list still shows.
  EXPECT_TRUE(product().denied.empty());
  EXPECT_TRUE(product().command_scopes.empty());
  EXPECT_TRUE(product().global_scopes.empty());
  EXPECT_TRUE(product().denied_command_scopes.empty());
  EXPECT_TRUE(product().denied_global_scopes.empty());
}

TEST(PermissionSet, EachGrantedCommandOnlyForWindowMainAndLocalDocuments) {
  // The remote rows keep the right label, which shows that a label alone is not enough. "mainx"
  // shows that "main" is matched whole and not as a prefix, and the empty label must match
  // nothing.
  const Caller refused_callers[] = {
      {"main", false, "https://app.korvaset.com"}, {"main", false, "null"},
      {"other", true, "korvaset://localhost"},     {"mainx", true, "korvaset://localhost"},
      {"", true, "korvaset://localhost"},
  };
  for (const auto& id : expected_identifiers()) {
    EXPECT_TRUE(product().allows(id, start_page)) << id;
    for (const auto& caller : refused_callers)
      EXPECT_FALSE(product().allows(id, caller))
          << id << " from " << caller.window_label << " " << caller.url;
  }
}

TEST(PermissionSet, FacilityCommandsAndUnknownOnesAreRefusedEverywhere) {
  // Covers three kinds of refusal: commands the catalogue knows but the product does not grant,
  // such as those of dialog and opener; names nobody defines; and malformed identifiers without a
  // prefix, without a command, or empty.
  const char* refused[] = {
      "plugin:dialog|message",
      "plugin:dialog|save",
      "plugin:dialog|open",
      "plugin:opener|open_url",
      "plugin:opener|reveal_item_in_dir",
      "plugin:opener|open_path",
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:updater|download_and_install",
      "plugin:window|set_title",
      "plugin:window|close",
      "plugin:app|app_hide",
      "plugin:webview|create_webview",
      "plugin:nothing|here",
      "version",
      "plugin:app|",
      "",
  };
  for (const char* id : refused) {
    EXPECT_FALSE(product().allows(id, start_page)) << id;
    EXPECT_FALSE(product().allows(id, {"main", false, "https://app.korvaset.com"})) << id;
  }
  // The exact wording is fixed here, so a change to the message has to be made in both places.
  EXPECT_EQ(refusal_text("plugin:opener|open_url"),
            "Command plugin:opener|open_url not allowed by ACL");
}

TEST(PermissionCatalogue, FollowsTheAllowDenyRuleWithItsExceptions) {
  const auto& c = permission_catalogue();
  EXPECT_EQ(c.size(), 13u);
  for (const auto& [key, ns] : c) {
    ASSERT_TRUE(ns.sets.contains("default")) << key;
    for (const auto& [id, p] : ns.permissions) {
      // A deny entry blocks exactly one command and allows none, so granting it cannot widen
      // access.
      if (id.starts_with("deny-")) {
        EXPECT_TRUE(p.allow.empty()) << id;
        ASSERT_EQ(p.deny.size(), 1u) << id;
      }
      EXPECT_EQ(id.find('_'), std::string::npos) << id;  // hyphens in identifiers
    }
  }
  const auto& window = c.at("core:window");
  // The identifier uses hyphens while the command keeps its underscore: allow-inner-size stands
  // for inner_size.
  EXPECT_EQ(window.permissions.at("allow-inner-size").allow,
            std::vector<std::string>{"inner_size"});
  EXPECT_EQ(window.permissions.at("deny-set-title").deny, std::vector<std::string>{"set_title"});
  const auto& dialog = c.at("dialog");
  // One of the exceptions: ask and confirm have no command of their own and both allow message.
  // Granting either therefore opens the same command as allow-message.
  EXPECT_EQ(dialog.permissions.at("allow-ask").allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.permissions.at("allow-confirm").allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.sets.at("default").permissions,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  const auto& opener = c.at("opener");
  EXPECT_EQ(opener.sets.at("default").permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  const auto& urls = opener.permissions.at("allow-default-urls");
  // This permission names no command and contributes address scopes only; the commands come from
  // the other two members of the default set.
  EXPECT_TRUE(urls.allow.empty());
  // An ASSERT, because the next line indexes the fourth entry.
  ASSERT_EQ(urls.allow_scope.size(), 4u);
  EXPECT_EQ(urls.allow_scope[3]["url"], "https://*");
  EXPECT_EQ(c.at("updater").sets.at("default").permissions.size(), 4u);
  // Nine, as many as there are namespaces in expected_allowed.
  EXPECT_EQ(c.at("core").sets.at("default").permissions.size(), 9u);
}

TEST(PermissionSet, ResolvingRefusesBadGrants) {
  // An unknown name under a known prefix, an unknown prefix, and a label pattern whose bracket is
  // not closed must each fail the whole resolution instead of being skipped.
  EXPECT_FALSE(resolve_permissions(permission_catalogue(), {Grant{"core:nonsense", {"main"}}}));
  EXPECT_FALSE(resolve_permissions(permission_catalogue(), {Grant{"nope:default", {"main"}}}));
  EXPECT_FALSE(resolve_permissions(permission_catalogue(), {Grant{"core:default", {"[main"}}}));
}

TEST(PermissionSet, DeniedEntriesWinAndPatternsMatchLabels) {
  // Both grants cover main-2, so it shows which one wins. main-1 is covered by the first alone,
  // and "main" by neither, since "main-*" requires the hyphen.
  auto set = resolve_permissions(
      permission_catalogue(),
      {Grant{"core:window:default", {"main-*"}}, Grant{"core:window:deny-title", {"main-2"}}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->allows("plugin:window|title", {"main-1", true, ""}));
  EXPECT_FALSE(set->allows("plugin:window|title", {"main-2", true, ""}));
  EXPECT_FALSE(set->allows("plugin:window|title", {"main", true, ""}));
}

TEST(PermissionSet, RemoteGrantsNeedAListedAddress) {
  // The false turns the grant off for local documents, which the last check confirms, and the
  // final list holds the addresses that may call instead. The trailing star also matches nothing
  // at all, so the bare address is accepted.
  auto set = resolve_permissions(
      permission_catalogue(),
      {Grant{"core:app:allow-version", {"main"}, {}, false, {"https://app.korvaset.com*"}}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->allows("plugin:app|version", {"main", false, "https://app.korvaset.com"}));
  EXPECT_FALSE(set->allows("plugin:app|version", {"main", false, "https://evil.example"}));
  EXPECT_FALSE(set->allows("plugin:app|version", {"main", true, "korvaset://localhost"}));
}

TEST(AppConfig, CarriesTheResolvedProductPermissionSet) {
  auto config = build_app_config();
  ASSERT_TRUE(config);
  // Compares the size and one sample command; the full contents are checked on the product set
  // above.
  EXPECT_EQ(config->permission_set.allowed.size(), 92u);
  EXPECT_TRUE(config->permission_set.allows("plugin:app|version", start_page));
}

}  // namespace
}  // namespace korvaset::config
