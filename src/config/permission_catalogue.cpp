/*
 * Expands a compact table of command namespaces into the full catalogue of permissions and sets.
 * build() walks declarations() once: each command yields an allow- and a deny- permission, the
 * extras are laid over these, and a "default" set lists the ids allowed by default. Along the way
 * it gathers the default sets of the "core:" namespaces into one further set, core:default.
 * permission_catalogue() runs this on first use and hands out the same object from then on.
 */
#include "config/permission_catalogue.hpp"

#include <algorithm>
#include <initializer_list>

namespace korvaset::config {

namespace {

// What each namespace offers, declared once: its commands, which of them its "default" set
// allows, and any permissions that do not follow the allow-/deny- rule.
// Which commands a namespace's "default" set allows: the ones listed, or every one it has.
struct DefaultAllows {
  DefaultAllows(std::initializer_list<const char*> listed) : names(listed) {}
  explicit DefaultAllows(bool every) : every_command(every) {}
  std::vector<const char*> names;  // command names; "allow-<name>" goes in the set
  bool every_command = false;
};
// A bool does not convert to const char*, so the braces pick the bool constructor. declarations()
// copies this object, so the catalogue must not be asked for before the statics of this file are
// set up.
const DefaultAllows every_command{true};

// The pointers refer to string literals; build() copies them into strings.
struct NamespaceDeclaration {
  // Names the namespace in permission references; the prefix "core:" also puts its default set
  // into core:default.
  const char* key;
  // Goes into command identifiers, without the "core:" part: core:window has commands such as
  // plugin:window|title.
  const char* command_namespace;
  std::vector<const char*> commands;
  // Names listed here must also stand in commands, or the set would hold an id with no permission
  // behind it and resolving it would fail.
  DefaultAllows default_allows;
  std::vector<Permission> extra;
  // Used by opener, whose allow-default-urls names no command and so would not come from the
  // command list.
  std::vector<const char*> extra_default;  // further permission ids in the "default" set
};

const std::vector<NamespaceDeclaration>& declarations() {
  static const std::vector<NamespaceDeclaration> all = {
      {"core:app",
       "app",
       {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "framework_version", "app_show", "app_hide", "set_app_theme",
        "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_dock_visibility"},
       {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "framework_version"},
       {},
       {}},
      {"core:event", "event", {"listen", "unlisten", "emit", "emit_to"}, every_command, {}, {}},
      {"core:image",
       "image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       every_command,
       {},
       {}},
      {"core:menu",
       "menu",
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
        "set_icon"},
       every_command,
       {},
       {}},
      {"core:path",
       "path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       every_command,
       {},
       {}},
      {"core:resources", "resources", {"close"}, every_command, {}, {}},
      {"core:tray",
       "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       every_command,
       {},
       {}},
      {"core:webview",
       "webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
        "create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
        "set_webview_focus", "set_webview_zoom", "webview_close", "reparent", "print"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {},
       {}},
      {"core:window",
       "window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "title",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "theme",
        "is_always_on_top",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize",
        "create",
        "center",
        "close",
        "destroy",
        "minimize",
        "unminimize",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "show",
        "hide",
        "set_title",
        "set_size",
        "set_position",
        "set_focus",
        "set_fullscreen",
        "set_always_on_top",
        "start_dragging"},
       {"get_all_windows",    "scale_factor",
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
        "scene_identifier",   "internal_toggle_maximize"},
       {},
       {}},
      {"dialog",
       "dialog",
       {"message", "save", "open"},
       every_command,
       // Both allow the message box, under the names pages know them by.
       {Permission{"allow-ask", {"message"}, {}, {}, {}},
        Permission{"allow-confirm", {"message"}, {}, {}, {}}},
       {}},
      {"opener",
       "opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       {"open_url", "reveal_item_in_dir"},
       // Allows no command by itself: it carries the addresses open_url may open.
       {Permission{"allow-default-urls",
                   {},
                   {},
                   {{{"url", "mailto:*"}},
                    {{"url", "tel:*"}},
                    {{"url", "http://*"}},
                    {{"url", "https://*"}}},
                   {}}},
       {"allow-default-urls"}},
      {"updater",
       "updater",
       {"check", "download", "install", "download_and_install"},
       every_command,
       {},
       {}},
  };
  return all;
}

std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

Catalogue build() {
  Catalogue catalogue;
  PermissionSetEntry core_default{"default", {}};
  for (const auto& d : declarations()) {
    CatalogueNamespace ns;
    ns.key = d.key;
    ns.command_namespace = d.command_namespace;
    for (const char* command : d.commands) {
      const std::string h = hyphenated(command);
      // The id is hyphenated but the command keeps its own spelling, which is what ends up in
      // command identifiers: allow-open-url allows open_url.
      ns.permissions.emplace("allow-" + h, Permission{"allow-" + h, {command}, {}, {}, {}});
      // No default set built here lists a deny- permission; it counts only where a grant or set
      // names it.
      ns.permissions.emplace("deny-" + h, Permission{"deny-" + h, {}, {command}, {}, {}});
    }
    // Runs after the generated ones and overwrites, so an extra with the id of a generated
    // permission replaces it.
    for (const auto& p : d.extra) ns.permissions.insert_or_assign(p.id, p);
    PermissionSetEntry set{"default", {}};
    // Both sides are lvalues of one type, so no vector is copied. For dialog this gives
    // allow-message, allow-save and allow-open, but not allow-ask or allow-confirm, which are
    // extras.
    for (const char* command : d.default_allows.every_command ? d.commands : d.default_allows.names)
      set.permissions.push_back("allow-" + hyphenated(command));
    for (const char* id : d.extra_default) set.permissions.push_back(id);
    ns.sets.emplace("default", std::move(set));
    // core:app adds "core:app:default", which expand() later splits at the last colon; dialog,
    // opener and updater stay out.
    if (ns.key.starts_with("core:")) core_default.permissions.push_back(ns.key + ":default");
    // The pair builds its key before its value, so the key is copied before ns is moved from.
    catalogue.emplace(ns.key, std::move(ns));
  }
  // Added after the loop, when the list is complete. It has no commands of its own, so its
  // command_namespace stays empty.
  CatalogueNamespace core;
  core.key = "core";
  core.sets.emplace("default", std::move(core_default));
  catalogue.emplace("core", std::move(core));
  return catalogue;
}

}  // namespace

// A function-local static is built once, even with concurrent first calls, and stays put, so
// pointers into it hold until exit.
const Catalogue& permission_catalogue() {
  static const Catalogue catalogue = build();
  return catalogue;
}

// Keys the tables of PermissionSet, so a command handed to allows() must have this form: opener
// and open_url give plugin:opener|open_url.
std::string command_identifier(const std::string& command_namespace, const std::string& name) {
  return "plugin:" + command_namespace + "|" + name;
}

}  // namespace korvaset::config
