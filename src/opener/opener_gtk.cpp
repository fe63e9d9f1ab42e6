// Linux side of the opener: GIO's default-handler lookup (which reads the user's mimeapps.list),
// a direct spawn for a named program (no shell), and the freedesktop FileManager1 interface
// for revealing files, falling back to opening the folder.
#include <gio/gio.h>

#include "base/gobject_ptr_gtk.hpp"
#include "base/own_environment.hpp"
#include "opener/opener.hpp"

namespace korvaset::opener {

using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;

namespace {

Result<void> from_gerror(GError* raw) {
  GErrorPtr error(raw);
  return fail(error && error->message ? error->message : "unknown error");
}

Result<void> open_folder(const std::filesystem::path& folder) {
  GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  if (!uri) return fail("cannot make an address of " + folder.string());
  return open(uri.get());
}

Result<void> show_items(const RevealGroup& group) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return from_gerror(error);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& item : group.items) {
    GCharPtr uri(g_filename_to_uri(item.c_str(), nullptr, nullptr));
    if (uri) g_variant_builder_add(&uris, "s", uri.get());
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return from_gerror(error);
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void> open(const std::string& address, const std::optional<std::string>& program) {
  GError* error = nullptr;
  const std::vector<std::string> own = base::own_environment();
  if (!program) {
    // The opened program gets the environment the shell was started with.
    GObjectPtr<GAppLaunchContext> context;
    if (!own.empty()) {
      context.reset(g_app_launch_context_new());
      for (const auto& name : own) g_app_launch_context_unsetenv(context.get(), name.c_str());
    }
    if (!g_app_info_launch_default_for_uri(address.c_str(), context.get(), &error))
      return from_gerror(error);
    return {};
  }
  char** env = g_get_environ();
  for (const auto& name : own) env = g_environ_unsetenv(env, name.c_str());
  // The address is one argument, passed as it is; nothing is interpreted by a shell.
  const char* argv[] = {program->c_str(), address.c_str(), nullptr};
  const bool started =
      g_spawn_async(nullptr, const_cast<char**>(argv), env,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error);
  g_strfreev(env);
  if (!started) return from_gerror(error);
  return {};
}

Result<void> reveal(std::span<const std::string> paths) {
  auto groups = group_for_reveal(paths);
  if (!groups) return std::unexpected(groups.error());
  for (const auto& group : *groups) {
    // Without a file manager service the folder is still shown, just without the selection.
    if (!show_items(group)) {
      if (auto r = open_folder(group.folder); !r) return r;
    }
  }
  return {};
}

}  // namespace korvaset::opener
