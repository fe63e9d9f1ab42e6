/*
 * Builds the text of Windows installer command lines without running anything. The NSIS and MSI
 * builders turn an install mode, the program's own arguments and extra installer arguments into a
 * list whose parts are already escaped, and a plain join with spaces makes the parameter string
 * from it. The two escapers are not interchangeable, since each follows the quoting rules of the
 * parser that reads its output.
 */
#include "updater/installer_command.hpp"

#include <utility>

#include "base/text.hpp"

namespace korvaset::updater {

// The match is exact and case-sensitive: "quiet" gives a mode, while "Quiet" or an empty text
// gives nullopt.
std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "basicUi") return InstallMode::basic_ui;
  if (text == "quiet") return InstallMode::quiet;
  if (text == "passive") return InstallMode::passive;
  return std::nullopt;
}

std::string nsis_escape(std::string_view arg) {
  // An empty argument needs the quotes too, or it would vanish when the parts are joined.
  const bool quote = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // For example, one backslash before a quote comes out as three backslashes and the quote.
    if (c == '"') {
      // Backslashes only escape when a quote follows; then each must be doubled and the quote
      // itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes would otherwise escape the closing quote.
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

// The result sits inside the quoted LAUNCHAPPARGS value, where a doubled quote stands for one
// literal quote. Hence an empty argument is four quotes, which leave "" in the property.
std::string msi_escape(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string escaped;
  for (const char c : arg) {
    if (c == '"') {
      escaped += "\"\"\"\"";
    } else {
      escaped += c;
    }
  }
  constexpr std::string_view kQuote = "\"\"";
  // A "-name=value" option keeps its name bare so the relaunched shell still sees the option.
  if (escaped.starts_with('-')) {
    // Only the first '=' splits, so -name=a b becomes -name=""a b"".
    if (const auto eq = escaped.find('='); eq != std::string::npos) {
      return escaped.substr(0, eq + 1) + std::string(kQuote) + escaped.substr(eq + 1) +
             std::string(kQuote);
    }
  }
  return std::string(kQuote) + escaped + std::string(kQuote);
}

std::vector<std::string> nsis_arguments(InstallMode mode, bool relaunch,
                                        std::span<const std::string> shell_args,
                                        std::span<const std::string> installer_args) {
  std::vector<std::string> out;
  switch (mode) {
    case InstallMode::basic_ui:
      break;
    case InstallMode::quiet:
      out.emplace_back("/S");
      break;
    case InstallMode::passive:
      out.emplace_back("/P");
      break;
  }
  out.emplace_back("/UPDATE");
  // With its own UI the installer offers to start the shell itself.
  if (relaunch && mode != InstallMode::basic_ui) out.emplace_back("/R");
  out.emplace_back("/ARGS");
  for (const auto& a : shell_args) out.push_back(nsis_escape(a));
  // Added as they stand, so any quoting they need must already be in them.
  out.insert(out.end(), installer_args.begin(), installer_args.end());
  return out;
}

std::vector<std::string> msi_arguments(InstallMode mode, bool relaunch,
                                       std::string_view installer_path,
                                       std::span<const std::string> shell_args,
                                       std::span<const std::string> installer_args) {
  std::vector<std::string> out;
  out.emplace_back("/i");
  // Plain quotes are enough, because a Windows file name cannot contain one.
  std::string quoted_path(1, '"');
  quoted_path.append(installer_path);
  quoted_path += '"';
  out.push_back(std::move(quoted_path));
  switch (mode) {
    case InstallMode::basic_ui:
      out.emplace_back("/qb+");
      break;
    case InstallMode::quiet:
      out.emplace_back("/quiet");
      break;
    case InstallMode::passive:
      out.emplace_back("/passive");
      break;
  }
  out.emplace_back("/promptrestart");
  out.insert(out.end(), installer_args.begin(), installer_args.end());
  if (relaunch) out.emplace_back("AUTOLAUNCHAPP=True");
  std::vector<std::string> launch_args;
  for (const auto& a : shell_args) launch_args.push_back(msi_escape(a));
  // Set even without a relaunch or arguments, then as LAUNCHAPPARGS="".
  out.push_back("LAUNCHAPPARGS=\"" + join_parameters(launch_args) + "\"");
  return out;
}

// Adds no quoting: a part with a bare space would be read as two arguments.
std::string join_parameters(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string windows_command_line(std::span<const std::string> argv) {
  std::vector<std::string> quoted;
  quoted.reserve(argv.size());
  // A parameter string passed as one entry, such as /S /UPDATE, is quoted whole and so arrives as
  // a single argument.
  for (const auto& a : argv) quoted.push_back(nsis_escape(a));
  return join_parameters(quoted);
}

std::string msiexec_path(std::optional<std::string_view> systemroot) {
  constexpr std::string_view kFallback = "msiexec.exe";
  // An unusable root falls back to the bare program name; C:\Windows gives
  // C:\Windows\System32\msiexec.exe.
  if (!systemroot || systemroot->empty() || !base::is_valid_utf8(*systemroot) ||
      systemroot->find('\0') != std::string_view::npos) {
    return std::string(kFallback);
  }
  return std::string(*systemroot) + "\\System32\\" + std::string(kFallback);
}

}  // namespace korvaset::updater
