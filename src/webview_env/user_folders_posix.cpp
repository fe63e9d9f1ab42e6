// XDG base directories of the current user: data under $XDG_DATA_HOME (default
// ~/.local/share), cache under $XDG_CACHE_HOME (default ~/.cache).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "webview_env/environment.hpp"

namespace korvaset::webview_env {

namespace {

std::optional<std::filesystem::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

// Relative values are invalid by the XDG rules and are ignored.
std::optional<std::filesystem::path> xdg(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;
  return std::nullopt;
}

}  // namespace

Result<UserFolders> user_folders() {
  auto h = home();
  auto data = xdg("XDG_DATA_HOME");
  auto cache = xdg("XDG_CACHE_HOME");
  if (!h && (!data || !cache)) return fail("the home folder cannot be determined");
  return UserFolders{data ? *data : *h / ".local/share", cache ? *cache : *h / ".cache"};
}

}  // namespace korvaset::webview_env
