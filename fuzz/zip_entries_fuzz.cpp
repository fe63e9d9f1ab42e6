// ZIP extraction of well-formed archives built from the input, so the fuzzer spends its time on
// names, kinds and contents rather than on the container format. One entry per line:
//   <kind><name>[TAB<data>]
// kind: f file, d directory (Unix mode), m file made on MS-DOS, l symbolic link, s special file,
// c compressed, e encrypted, b wrong CRC; any other character counts as f. The checks of zip_fuzz
// hold, and an accepted archive is on disk exactly as its entries say.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "scratch_folder.hpp"
#include "updater/archive.hpp"

using namespace korvaset;

namespace {

struct Entry {
  char kind;
  std::string_view name;
  std::string_view data;
};

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string build_zip(const std::vector<Entry>& entries) {
  constexpr std::uint32_t kUnix = 3, kDos = 0;
  std::string local, central;
  for (const auto& e : entries) {
    const std::uint16_t method = e.kind == 'c' ? 8 : 0;
    const std::uint16_t flags = (e.kind == 'e' ? 1 : 0) | 0x800;  // UTF-8 names
    std::uint32_t crc = crc32(e.data);
    if (e.kind == 'b') crc ^= 1;
    std::uint32_t mode = 0100644;
    if (e.kind == 'd') mode = 040755;
    if (e.kind == 'l') mode = 0120777;
    if (e.kind == 's') mode = 010644;
    const std::uint32_t made_by = (e.kind == 'm' ? kDos : kUnix) << 8 | 20;
    const std::uint32_t external = e.kind == 'm' ? 0 : mode << 16;
    const auto offset = static_cast<std::uint32_t>(local.size());
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_length = static_cast<std::uint32_t>(e.name.size());

    put(local, 0x04034b50, 4);
    put(local, 20, 2);
    put(local, flags, 2);
    put(local, method, 2);
    put(local, 0, 4);  // time and date
    put(local, crc, 4);
    put(local, size, 4);
    put(local, size, 4);
    put(local, name_length, 2);
    put(local, 0, 2);
    local += e.name;
    local += e.data;

    put(central, 0x02014b50, 4);
    put(central, made_by, 2);
    put(central, 20, 2);
    put(central, flags, 2);
    put(central, method, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, size, 4);
    put(central, size, 4);
    put(central, name_length, 2);
    put(central, 0, 2);  // extra
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, external, 4);
    put(central, offset, 4);
    central += e.name;
  }
  std::string out = local + central;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, static_cast<std::uint32_t>(local.size()), 4);
  put(out, 0, 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFolder scratch;
  std::vector<Entry> entries;
  for (const auto line : fuzz::split(fuzz::as_text(data, size), '\n', 1000)) {
    if (line.empty() || line.size() > 0xFFFF) continue;
    const auto fields = fuzz::split(line.substr(1), '\t', 2);
    const char kind =
        std::string_view("fdmlsceb").find(line[0]) == std::string_view::npos ? 'f' : line[0];
    entries.push_back({kind, fields[0], fields.size() > 1 ? fields[1] : std::string_view()});
  }
  if (entries.empty() || entries.size() > 0xFFFF) return 0;
  const std::string zip = build_zip(entries);

  const auto& folder = scratch.fresh();
  const auto result = updater::extract_stored_zip(
      {reinterpret_cast<const unsigned char*>(zip.data()), zip.size()}, folder);
  const auto contents = scratch.contents();
  if (!result) {
    FUZZ_CHECK(contents.empty());
    return 0;
  }
  // Accepted: exactly the entries, each file with its data, each directory as a directory.
  std::size_t files = 0;
  for (const auto& e : entries) {
    // libzip checks the CRC of the data it reads, and an empty entry has none to read.
    FUZZ_CHECK(e.kind == 'f' || e.kind == 'd' || e.kind == 'm' ||
               (e.kind == 'b' && e.data.empty()));
    // libzip hands names over as C strings, with each NUL byte turned into a space.
    std::string name(e.name);
    std::replace(name.begin(), name.end(), '\0', ' ');
    auto path = updater::safe_entry_path(name);
    FUZZ_CHECK(path.has_value());
    const auto it = contents.find(*path);
    FUZZ_CHECK(it != contents.end());
    const bool directory = e.kind == 'd' || name.ends_with('/') || name.ends_with('\\');
    if (directory) {
      FUZZ_CHECK(!it->second.has_value());
    } else {
      FUZZ_CHECK(it->second == std::optional<std::string>(std::string(e.data)));
      ++files;
    }
  }
  std::size_t files_on_disk = 0;
  for (const auto& [path, content] : contents) files_on_disk += content.has_value();
  FUZZ_CHECK(files == files_on_disk);
  return 0;
}
