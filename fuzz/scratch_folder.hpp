// The ZIP targets' scratch folder: a fresh folder per run inside a private parent that holds
// nothing else but a marker file, and the checks that nothing appeared anywhere else.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "fuzz_support.hpp"

namespace korvaset::fuzz {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvaset-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    parent_ = pattern;
    box_ = parent_ / "box";
    FUZZ_CHECK(::close(::creat((parent_ / "marker").c_str(), 0600)) == 0);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(parent_, ec);
  }

  // A new, empty target folder.
  const std::filesystem::path& fresh() {
    std::error_code ec;
    std::filesystem::remove_all(box_, ec);
    FUZZ_CHECK(std::filesystem::create_directory(box_));
    return box_;
  }

  // Every file below the target folder by its "/"-separated relative path, with its content;
  // directories map to nullopt. Anything but plain files and directories fails the run, and so
  // does anything new beside the target folder.
  std::map<std::string, std::optional<std::string>> contents() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(parent_)) {
      const auto name = e.path().filename();
      FUZZ_CHECK(name == "box" || name == "marker");
    }
    for (auto it = std::filesystem::recursive_directory_iterator(box_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const auto status = it->symlink_status();
      const std::string rel = std::filesystem::relative(it->path(), box_).generic_string();
      if (std::filesystem::is_directory(status)) {
        FUZZ_CHECK((status.permissions() & std::filesystem::perms::all) ==
                   std::filesystem::perms::owner_all);
        out[rel] = std::nullopt;
      } else {
        FUZZ_CHECK(std::filesystem::is_regular_file(status));
        FUZZ_CHECK((status.permissions() & std::filesystem::perms::all) ==
                   (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
        std::string data;
        if (FILE* f = std::fopen(it->path().c_str(), "rb")) {
          char buf[4096];
          while (const std::size_t n = std::fread(buf, 1, sizeof buf, f)) data.append(buf, n);
          std::fclose(f);
        }
        out[rel] = std::move(data);
      }
    }
    return out;
  }

 private:
  std::filesystem::path parent_;
  std::filesystem::path box_;
};

}  // namespace korvaset::fuzz
