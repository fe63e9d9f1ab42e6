// Builds the command lines that start a downloaded Windows installer (NSIS executable or MSI),
// including the arguments the shell passes back to itself when the installer relaunches it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvaset::updater {

enum class InstallMode { basic_ui, quiet, passive };

// Accepts the setting values "basicUi", "quiet" and "passive".
std::optional<InstallMode> parse_install_mode(std::string_view text);

// Quotes one argument so that the Windows argv rules give it back unchanged; "/" also forces
// quotes so that an argument is never taken for an installer switch.
std::string nsis_escape(std::string_view arg);

// Quotes one argument for a property value on the msiexec command line, where a literal quote
// inside a quoted value is written as two quotes.
std::string msi_escape(std::string_view arg);

// `shell_args` are the shell's own arguments without the program path.
std::vector<std::string> nsis_arguments(InstallMode mode, bool relaunch,
                                        std::span<const std::string> shell_args,
                                        std::span<const std::string> installer_args);

std::vector<std::string> msi_arguments(InstallMode mode, bool relaunch,
                                       std::string_view installer_path,
                                       std::span<const std::string> shell_args,
                                       std::span<const std::string> installer_args);

// The parts are already quoted, so joining is plain concatenation with single spaces.
std::string join_parameters(std::span<const std::string> parts);

// A whole Windows command line for `argv` (the program first): each entry quoted by nsis_escape,
// so the program's argv parsing gives back exactly these entries.
std::string windows_command_line(std::span<const std::string> argv);

// msiexec from the system folder when SystemRoot is usable, else whatever the search path gives.
std::string msiexec_path(std::optional<std::string_view> systemroot);

}  // namespace korvaset::updater
