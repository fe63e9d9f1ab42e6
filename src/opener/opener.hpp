// The external opener: hands addresses to the system's default handlers (or a named program)
// and shows files selected in the system file manager. Neither waits for what it starts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace korvaset::opener {

// Opens `address` with its scheme's default handler, or with `program` given the address as
// its one argument. Returns once the system has started the handler or refused the address.
Result<void> open(const std::string& address, const std::optional<std::string>& program = {});

// One folder to show, with the files in it to select.
struct RevealGroup {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> items;
};

// Makes every path absolute, checks that it exists and groups the paths by parent folder, in
// the order folders first appear. The error texts are those the reveal operation reports.
Result<std::vector<RevealGroup>> group_for_reveal(std::span<const std::string> paths);

// Shows each file selected in its folder.
Result<void> reveal(std::span<const std::string> paths);

}  // namespace korvaset::opener
