// The update guard's command line and its sequence, with the system's steps scripted.
#include "guard/guard.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace korvaset::guard {
namespace {

using updater::HealthEvent;
using Kind = HealthEvent::Kind;

TEST(GuardCommandLine, ParsesWhatTheShellPassesAndRefusesTheRest) {
  struct Good {
    std::vector<std::string> args;
    std::string helper, installer, parameters;
    std::vector<std::string> program;
  };
  const std::vector<Good> good = {
      // Linux: the root helper; everything after "--" is the program's, options of the guard's
      // own spelling included.
      {{"--previous", "0.1.0", "--next", "0.2.0-rc.1", "--helper", "/usr/lib/korvaset/h", "--",
        "/usr/lib/korvaset/korvaset", "a", "c d", "--next"},
       "/usr/lib/korvaset/h",
       "",
       "",
       {"/usr/lib/korvaset/korvaset", "a", "c d", "--next"}},
      // Windows: the installer and its parameters as one text, a drive path as the program.
      {{"--previous", "0.1.0", "--next", "0.2.0-rc.1", "--installer",
        "C:\\Users\\Çağla\\AppData\\Local\\Temp\\k\\setup.exe", "--installer-parameters",
        "/P /UPDATE /R /ARGS \"a b\"", "--", "C:\\Program Files\\Korvaset\\korvaset.exe",
        "--previous"},
       "",
       "C:\\Users\\Çağla\\AppData\\Local\\Temp\\k\\setup.exe",
       "/P /UPDATE /R /ARGS \"a b\"",
       {"C:\\Program Files\\Korvaset\\korvaset.exe", "--previous"}},
      // A share's path; parameters may be empty.
      {{"--previous", "0.1.0", "--next", "0.2.0", "--installer", "\\\\srv\\d\\msiexec.exe",
        "--installer-parameters", "", "--", "\\\\srv\\apps\\korvaset.exe"},
       "",
       "\\\\srv\\d\\msiexec.exe",
       "",
       {"\\\\srv\\apps\\korvaset.exe"}},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.program[0]);
    const auto r = parse_arguments(g.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->previous.text(), "0.1.0");
    EXPECT_EQ(r->next.text(), g.args[3]);
    EXPECT_EQ(r->helper, g.helper);
    EXPECT_EQ(r->installer, g.installer);
    EXPECT_EQ(r->installer_parameters, g.parameters);
    EXPECT_EQ(r->program, g.program);
    EXPECT_EQ(command_line(*r), g.args);
  }

  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--previous", "0.1.0", "--next", "0.2.0", "--"},
      {"--previous", "0.1.0", "--next", "0.2.0", "/usr/bin/korvaset"},
      {"--previous", "0.1.0", "--", "/usr/bin/korvaset"},
      {"--previous", "0.1", "--next", "0.2.0", "--", "/usr/bin/korvaset"},
      {"--previous", "0.1.0", "--next", "yeni", "--", "/usr/bin/korvaset"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--", "korvaset"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--helper", "h", "--", "/usr/bin/korvaset"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--state", "/x", "--", "/usr/bin/korvaset"},
      {"--previous", "0.1.0", "--next"},
      // Not absolute on any system: relative to a drive's current folder, or a share without
      // its folder.
      {"--previous", "0.1.0", "--next", "0.2.0", "--", "C:korvaset.exe"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--", "korvaset\\korvaset.exe"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--", "\\\\srv"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--", "\\\\\\x.exe"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--installer", "setup.exe",
       "--installer-parameters", "/P", "--", "C:\\k\\korvaset.exe"},
      // Installer and parameters come together.
      {"--previous", "0.1.0", "--next", "0.2.0", "--installer", "C:\\t\\setup.exe", "--",
       "C:\\k\\korvaset.exe"},
      {"--previous", "0.1.0", "--next", "0.2.0", "--installer-parameters", "/P", "--",
       "C:\\k\\korvaset.exe"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_arguments(args));
  }
}

HealthEvent ev(Kind kind, bool normal = false, int code = 0) {
  HealthEvent e{kind};
  e.pid = kind == Kind::started ? 4242 : 0;
  e.normal = normal;
  e.code = code;
  return e;
}

// A scripted system: each call to next_event takes the next entry (nullopt: the time came).
struct Script {
  bool start_fails = false;
  std::deque<std::optional<HealthEvent>> events;
  bool restore_fails = false;
  std::string state_before;  // the file's text, empty for none

  std::vector<std::string> calls;
  std::map<std::string, std::string> disk;
  Clock::time_point now{};
  std::vector<Clock::time_point> waited_until;

  Platform platform() {
    Platform p;
    p.start_program = [this]() -> Result<void> {
      calls.push_back("start");
      if (start_fails) return fail("no such file");
      return {};
    };
    p.next_event = [this](Clock::time_point until) -> std::optional<HealthEvent> {
      waited_until.push_back(until);
      EXPECT_FALSE(events.empty()) << "asked for more than the script holds";
      if (events.empty()) return std::nullopt;
      auto e = events.front();
      events.pop_front();
      if (!e) now = until;
      return e;
    };
    p.stop_program = [this] { calls.push_back("stop"); };
    p.restore_previous = [this]() -> Result<void> {
      calls.push_back("restore");
      if (restore_fails) return fail("dismissed");
      return {};
    };
    p.start_previous = [this]() -> Result<void> {
      calls.push_back("start previous");
      // The restored version reads the notice at its start: it must be there by then.
      EXPECT_NE(disk["/data/state.json"].find("noticePending"), std::string::npos);
      return {};
    };
    p.state_file = "/data/state.json";
    if (!state_before.empty()) disk["/data/state.json"] = state_before;
    p.state_files.read = [this](const std::filesystem::path& f) -> std::optional<std::string> {
      if (!disk.contains(f.string())) return std::nullopt;
      return disk[f.string()];
    };
    p.state_files.replace = [this](const std::filesystem::path& f,
                                   std::string_view text) -> Result<void> {
      calls.push_back("remember");
      disk[f.string()] = std::string(text);
      return {};
    };
    p.now = [this] { return now; };
    return p;
  }
};

TEST(GuardSequence, KeepsAProvenVersionAndPutsAFailedOneBack) {
  const std::string restored_state = R"({"failedVersion":"0.2.0","noticePending":true})"
                                     "\n";
  struct Case {
    const char* name;
    Script script;
    Ending ending;
    std::vector<std::string> calls;
    std::string state_after;  // empty: no file
  };
  const std::vector<Case> cases = {
      {"first page within the minute",
       {.events = {ev(Kind::started), ev(Kind::painted)}},
       Ending::kept,
       {"start"},
       ""},
      {"closed normally before its first page",
       {.events = {ev(Kind::started), ev(Kind::program_ended, true, 0)}},
       Ending::kept,
       {"start"},
       ""},
      {"exit status 101 at its start",
       {.events = {ev(Kind::program_ended, false, 101)}},
       Ending::restored,
       {"start", "stop", "restore", "remember", "start previous"},
       restored_state},
      {"crash after saying it runs",
       {.events = {ev(Kind::started), ev(Kind::program_ended, false, -1)}},
       Ending::restored,
       {"start", "stop", "restore", "remember", "start previous"},
       restored_state},
      {"no first page in time",
       {.events = {ev(Kind::started), std::nullopt}},
       Ending::restored,
       {"start", "stop", "restore", "remember", "start previous"},
       restored_state},
      {"the new version cannot even be started",
       {.start_fails = true},
       Ending::restored,
       {"start", "stop", "restore", "remember", "start previous"},
       restored_state},
      {"an older failure in the file gives way to this one",
       {.events = {ev(Kind::program_ended, false, 101)},
        .state_before = R"({"failedVersion":"0.1.5"})"},
       Ending::restored,
       {"start", "stop", "restore", "remember", "start previous"},
       restored_state},
      {"the previous version cannot be put back: nothing remembered, nothing started",
       {.events = {ev(Kind::program_ended, false, 101)}, .restore_fails = true},
       Ending::restore_failed,
       {"start", "stop", "restore"},
       ""},
  };
  Request request;
  request.previous = *base::parse_version("0.1.0");
  request.next = *base::parse_version("0.2.0");
  request.program = {"/usr/lib/korvaset/korvaset", "a"};
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = run_guard(request, c.script.platform());
    EXPECT_EQ(report.ending, c.ending) << report.message;
    EXPECT_EQ(c.script.calls, c.calls);
    const auto file = c.script.disk.find("/data/state.json");
    const std::string after = file == c.script.disk.end() ? "" : file->second;
    if (c.script.state_before.empty() || !c.state_after.empty()) {
      EXPECT_EQ(after, c.state_after);
    } else {
      EXPECT_EQ(after, c.script.state_before);
    }
    EXPECT_TRUE(c.script.events.empty()) << "events left unheard";
    // Every wait is for the same moment: one minute after the start.
    for (const auto& until : c.script.waited_until) {
      EXPECT_EQ(until - Clock::time_point{}, updater::kHealthDeadline);
    }
  }
}

}  // namespace
}  // namespace korvaset::guard
