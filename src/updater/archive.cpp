#include "updater/archive.hpp"

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "base/utf8_path.hpp"

namespace korvaset::updater {

namespace {

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows opens a device instead of a file for these names, in any folder and whatever follows
// the first dot ("nul.exe", "sub/Con.tar.gz"); spaces before that dot are ignored too.
bool windows_device_name(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string upper;
  for (const char c : stem) upper += ascii_upper(c);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == device) return true;
  }
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    const std::string_view number = std::string_view(upper).substr(3);
    // Digits, and the superscripts one to three, which Windows counts as digits here.
    constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    for (const auto sup : kSuperscripts) {
      if (number == sup) return true;
    }
  }
  return false;
}

}  // namespace

UpdateResult<std::string> safe_entry_path(std::string_view entry_name) {
  const auto refuse = [&](std::string_view why) {
    return update_fail(UpdateErrorKind::unsafe_entry,
                       "entry '" + std::string(entry_name) + "': " + std::string(why));
  };
  if (entry_name.size() > kMaxEntryNameBytes) {
    // The name itself stays out of the message: it is the part that is too long.
    return update_fail(UpdateErrorKind::unsafe_entry,
                       "an entry name of " + std::to_string(entry_name.size()) +
                           " bytes; at most " + std::to_string(kMaxEntryNameBytes) +
                           " are accepted");
  }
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
  if (parts.size() > kMaxEntryDepth) {
    return refuse("more than " + std::to_string(kMaxEntryDepth) + " levels deep");
  }
  for (const auto part : parts) {
    // Windows drops a trailing dot or space when it creates a name: "setup.exe." would become
    // "setup.exe", possibly a second entry of that name.
    if (part.ends_with('.') || part.ends_with(' ')) {
      return refuse("a name ending in a dot or space cannot be created on Windows");
    }
    if (windows_device_name(part)) return refuse("a device name on Windows");
  }

  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool is_installer_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return false;
  const std::string_view ext = file_name.substr(dot);
  return ext == ".exe" || ext == ".msi";
}

UpdateResult<std::filesystem::path> find_installer(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return update_fail(UpdateErrorKind::io,
                       "cannot list '" + base::path_to_utf8(folder) + "': " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!is_installer_name(base::path_to_utf8(path.filename()))) continue;
    // symlink_status: a link named setup.exe must not lead the updater to start another file.
    std::error_code st_ec;
    if (fs::is_regular_file(it->symlink_status(st_ec)) && !st_ec) return path;
  }
  if (ec) {
    return update_fail(UpdateErrorKind::io,
                       "cannot list '" + base::path_to_utf8(folder) + "': " + ec.message());
  }
  return update_fail(UpdateErrorKind::no_installer,
                     "no .exe or .msi file in '" + base::path_to_utf8(folder) + "'");
}

}  // namespace korvaset::updater
