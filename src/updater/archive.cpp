#include "updater/archive.hpp"

#include <system_error>
#include <vector>

namespace korvaset::updater {

UpdateResult<std::string> safe_entry_path(std::string_view entry_name) {
  const auto refuse = [&](std::string_view why) {
    return update_fail(UpdateErrorKind::unsafe_entry,
                       "entry '" + std::string(entry_name) + "': " + std::string(why));
  };
  if (entry_name.empty()) return refuse("empty name");
  if (entry_name.find('\0') != std::string_view::npos) return refuse("NUL byte in name");
  if (entry_name.front() == '/' || entry_name.front() == '\\') return refuse("absolute path");
  // Covers "C:x" (drive-relative on Windows) as well as NTFS alternate data streams ("a:b").
  if (entry_name.find(':') != std::string_view::npos) return refuse("drive or stream name");

  std::vector<std::string_view> parts;
  std::string_view rest = entry_name;
  while (true) {
    const auto sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    if (part == "..") {
      if (parts.empty()) return refuse("climbs out of the folder");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  if (parts.empty()) return refuse("names the folder itself");

  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

UpdateResult<std::filesystem::path> find_installer(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return update_fail(UpdateErrorKind::io,
                       "cannot list '" + folder.string() + "': " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const auto ext = path.extension();
    if (ext != ".exe" && ext != ".msi") continue;
    // symlink_status: a link named setup.exe must not lead the updater to start another file.
    std::error_code st_ec;
    if (fs::is_regular_file(it->symlink_status(st_ec)) && !st_ec) return path;
  }
  if (ec) {
    return update_fail(UpdateErrorKind::io,
                       "cannot list '" + folder.string() + "': " + ec.message());
  }
  return update_fail(UpdateErrorKind::no_installer,
                     "no .exe or .msi file in '" + folder.string() + "'");
}

}  // namespace korvaset::updater
