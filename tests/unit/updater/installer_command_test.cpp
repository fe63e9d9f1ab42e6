/*
 * Pins down the exact text of the installer command lines, from the quoting of one argument up to
 * the joined line. Two quoting rules are kept apart: backslash escapes for NSIS and for the
 * guard's command line, doubled quotes for values inside an MSI property. The argument builders
 * apply them to the shell's arguments but pass extra installer arguments through as given. The
 * functions depend on their inputs alone, so the tests need no files or processes.
 */
#include "updater/installer_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvaset::updater {
namespace {

using Args = std::vector<std::string>;

// The match is exact, case included; anything else yields no mode instead of a default.
TEST(InstallMode, ParsesTheThreeSettingValues) {
  EXPECT_EQ(parse_install_mode("basicUi"), InstallMode::basic_ui);
  EXPECT_EQ(parse_install_mode("quiet"), InstallMode::quiet);
  EXPECT_EQ(parse_install_mode("passive"), InstallMode::passive);
  EXPECT_EQ(parse_install_mode("basicui"), std::nullopt);
  EXPECT_EQ(parse_install_mode("Quiet"), std::nullopt);
  EXPECT_EQ(parse_install_mode(""), std::nullopt);
}

TEST(NsisEscape, QuotesLikeWindowsArgvParsingExpects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"c d", R"("c d")"},
      {"tab\there", "\"tab\there\""},
      {"--url=https://x.test/a", R"("--url=https://x.test/a")"},
      {"/S", R"("/S")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(trail\)", R"(trail\)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir two\\)", R"("C:\dir two\\\\")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(nsis_escape(in), out) << in;
}

// The update guard is started, and starts a program, with such a line: every entry quoted by
// the same rule, one space apart, empty entries kept.
TEST(WindowsCommandLine, QuotesEachEntryAndJoinsThemWithSpaces) {
  const std::vector<std::string> argv = {R"(C:\Users\Ayşe Kaya\AppData\Local\Temp\g-1\guard.exe)",
                                         "--installer-parameters", R"(/P /ARGS "c d")", "",
                                         "plain"};
  EXPECT_EQ(windows_command_line(argv),
            R"("C:\Users\Ayşe Kaya\AppData\Local\Temp\g-1\guard.exe" --installer-parameters )"
            R"("/P /ARGS \"c d\"" "" plain)");
  EXPECT_EQ(windows_command_line({}), "");
}

// The value will sit inside quotes, so a wrapping quote is written as two and a quote within the
// argument as four. When an argument starts with "-" and has "=", only the part after the first
// "=" is wrapped: --name=a b gives --name=""a b"", but x=a b is wrapped whole.
TEST(MsiEscape, DoublesQuotesInsideAPropertyValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"--x=1", "--x=1"},
      {R"(a\b)", R"(a\b)"},
      {"c d", R"(""c d"")"},
      {R"(a"b)", R"(""a""""b"")"},
      {"--name=a b", R"(--name=""a b"")"},
      {"--name=a=b c", R"(--name=""a=b c"")"},
      {R"(-q="x")", R"(-q=""""""x"""""")"},
      {"x=a b", R"(""x=a b"")"},
      {"- b", R"(""- b"")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(msi_escape(in), out) << in;
}

TEST(NsisArguments, ModeSwitchUpdateRelaunchAndEscapedShellArguments) {
  const Args shell = {"a", "b", "c d"};
  const Args extra = {"/D=C:\\Apps", "--x y"};
  struct Case {
    InstallMode mode;
    bool relaunch;
    std::string expected;
  };
  // The basic_ui mode has no switch of its own and never gets /R, even when a relaunch is asked
  // for. "--x y" stays unquoted because it comes from the extra arguments.
  const std::vector<Case> cases = {
      {InstallMode::passive, true, R"(/P /UPDATE /R /ARGS a b "c d" /D=C:\Apps --x y)"},
      {InstallMode::passive, false, R"(/P /UPDATE /ARGS a b "c d" /D=C:\Apps --x y)"},
      {InstallMode::quiet, true, R"(/S /UPDATE /R /ARGS a b "c d" /D=C:\Apps --x y)"},
      {InstallMode::basic_ui, true, R"(/UPDATE /ARGS a b "c d" /D=C:\Apps --x y)"},
      {InstallMode::basic_ui, false, R"(/UPDATE /ARGS a b "c d" /D=C:\Apps --x y)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_parameters(nsis_arguments(c.mode, c.relaunch, shell, extra)), c.expected)
        << c.expected;
  }
}

TEST(NsisArguments, EachShellArgumentStaysOneElement) {
  const Args shell = {"", "--open=/tmp/x", R"(q"uote)"};
  EXPECT_EQ(nsis_arguments(InstallMode::quiet, true, shell, {}),
            (Args{"/S", "/UPDATE", "/R", "/ARGS", R"("")", R"("--open=/tmp/x")", R"(q\"uote)"}));
  EXPECT_EQ(nsis_arguments(InstallMode::quiet, false, {}, {}), (Args{"/S", "/UPDATE", "/ARGS"}));
}

TEST(MsiArguments, InstallerPathModeAndRelaunchProperties) {
  const std::string path = "/tmp/korvaset update/setup.msi";
  const Args shell = {"--x=1", "2"};
  EXPECT_EQ(msi_arguments(InstallMode::passive, true, path, shell, {}),
            (Args{"/i", "\"/tmp/korvaset update/setup.msi\"", "/passive", "/promptrestart",
                  "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="--x=1 2")"}));
  EXPECT_EQ(
      join_parameters(msi_arguments(InstallMode::quiet, true, "C:\\T\\s.msi", shell, Args{"A=1"})),
      R"(/i "C:\T\s.msi" /quiet /promptrestart A=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS="--x=1 2")");
  // Without a relaunch AUTOLAUNCHAPP is left out, but the arguments are still passed. The five
  // closing quotes are four for the empty argument and one that ends the property.
  EXPECT_EQ(
      join_parameters(msi_arguments(InstallMode::basic_ui, false, "s.msi", Args{"c d", ""}, {})),
      R"(/i "s.msi" /qb+ /promptrestart LAUNCHAPPARGS="""c d"" """"")");
}

TEST(JoinParameters, SingleSpacesEvenAroundEmptyParts) {
  EXPECT_EQ(join_parameters(Args{}), "");
  EXPECT_EQ(join_parameters(Args{"a"}), "a");
  // Empty parts keep their separators, so leaving an element out differs from passing an empty
  // one.
  EXPECT_EQ(join_parameters(Args{"", "a", ""}), " a ");
}

TEST(MsiexecPath, UsesSystemRootOnlyWhenUsable) {
  EXPECT_EQ(msiexec_path("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_path(""), "msiexec.exe");
  // 0xFF cannot occur in UTF-8, so this root is dropped in favour of the bare name.
  EXPECT_EQ(msiexec_path("C:\\Win\xff"), "msiexec.exe");
  // The explicit length 6 keeps the NUL inside the view; without it the text would end at "C:\\W"
  // and look like a usable root.
  EXPECT_EQ(msiexec_path(std::string_view("C:\\W\0x", 6)), "msiexec.exe");
}

}  // namespace
}  // namespace korvaset::updater
