// Hands a verified installer to the operating system: the installer file (or msiexec) opened
// with its parameter string. Windows only (launch_win32.cpp); Linux spawns the installer itself.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace korvaset::updater {

// Opens `file` with the verb "open" and `parameters`, shown; returns once the system has
// started it. Fails when the system reports that it could not.
Result<void> launch_installer(const std::filesystem::path& file, const std::string& parameters);

// msiexec's path from system_root() (see msiexec_path).
std::string system_msiexec();

}  // namespace korvaset::updater
