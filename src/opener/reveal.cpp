#include <algorithm>

#include "opener/opener.hpp"

namespace korvaset::opener {

namespace fs = std::filesystem;

namespace {

Result<fs::path> make_absolute(std::string_view text) {
  // A Windows extended-length prefix is not part of the path the file manager should see.
  if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  if (text.empty()) return fail("cannot make an empty path absolute");
  if (text.find('\0') != std::string_view::npos)
    return fail("strings passed to WinAPI cannot contain NULs");
  std::error_code ec;
  // The text is UTF-8; a plain std::string path would be read in the Windows ANSI code page.
  const std::u8string_view utf8(reinterpret_cast<const char8_t*>(text.data()), text.size());
  fs::path p = fs::absolute(fs::path(utf8), ec);
  if (ec) return fail("cannot make the path absolute: " + ec.message());
  if (!fs::exists(p, ec)) return fail("path doesn't exist");
  return p.lexically_normal();
}

}  // namespace

Result<std::vector<RevealGroup>> group_for_reveal(std::span<const std::string> paths) {
  std::vector<RevealGroup> groups;
  for (const auto& text : paths) {
    auto path = make_absolute(text);
    if (!path) return std::unexpected(path.error());
    fs::path item = *path;
    // "/a/b/" names the folder b: its parent is /a, not /a/b.
    if (!item.has_filename() && item.has_parent_path() && item != item.root_path())
      item = item.parent_path();
    fs::path parent = item.parent_path();
    if (item == item.root_path() || parent.empty() || parent == item)
      return fail("Path doesn't have a parent: " + text);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const RevealGroup& g) { return g.folder == parent; });
    if (it == groups.end()) {
      groups.push_back({parent, {}});
      it = std::prev(groups.end());
    }
    it->items.push_back(item);
  }
  return groups;
}

}  // namespace korvaset::opener
