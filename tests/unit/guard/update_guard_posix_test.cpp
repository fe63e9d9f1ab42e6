// The update guard as the old shell leaves it behind: the real program, run from a copy in a
// folder of its own, watching real processes (shell scripts standing in for the new version)
// and restoring through a stand-in for pkexec and the root helper.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_program(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Waits (a little) for something the guard does after it has ended: the start of the restored
// version is not waited for.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

TEST(UpdateGuardProgram, WatchesRealProcessesAndRestoresThroughTheHelper) {
#ifndef KORVASET_TEST_BUILD
  GTEST_SKIP() << "needs a test build (KORVASET_TEST_PKEXEC stands in for pkexec)";
#endif
  struct Case {
    const char* name;
    std::string program;  // the new version's script after it has recorded its run
    int restore_status;   // what the stand-in for pkexec and the helper ends with
    int ending;           // the guard's exit status
    const char* said;     // in its diagnostics, when it restores
    bool restored;        // the helper was asked, the failure remembered, the program restarted
  };
  const Case cases[] = {
      {"shows its page, then ends with a failure",
       "echo \"started $$\" >&3; echo painted >&3; exit 1\n", 0, 0, "", false},
      {"ends normally before a word", "exit 0\n", 0, 0, "", false},
      {"says it runs, then ends with 101", "echo \"started $$\" >&3; exit 101\n", 0, 3,
       "ended before showing its first page", true},
      {"crashes, leaving a child that holds the channel open",
       "sleep 30 & echo $! > \"$0.child\"; kill -SEGV $$\n", 0, 3,
       "ended before showing its first page", true},
      {"talks nonsense, then stays silent", "echo 'hazır değilim' >&3; exec sleep 30\n", 0, 3,
       "showed no first page in time", true},
      {"fails, and the password prompt is dismissed", "exit 101\n", 126, 4,
       "could not be put back", false},
  };
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("korvaset-guard-test-" + std::to_string(rd()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    const fs::path copy_folder = root / "tmp" / "korvaset-update-guard-Ab12Cd";
    fs::create_directories(copy_folder);
    fs::create_directories(root / "data");
    const fs::path guard = copy_folder / "korvaset-update-guard";
    fs::copy_file(KORVASET_UPDATE_GUARD, guard);
    fs::permissions(guard, fs::perms::owner_all);

    const fs::path program = root / "korvaset";
    const fs::path runs = root / "runs.txt";
    write_program(program, "echo \"${KORVASET_UPDATE_HEALTH:-unwatched} $*\" >> '" +
                               runs.string() + "'\n" + c.program);
    const fs::path asked = root / "helper-calls.txt";
    const fs::path pkexec = root / "pkexec";
    write_program(pkexec, "printf '%s\\n' \"$*\" >> '" + asked.string() + "'\nexit " +
                              std::to_string(c.restore_status) + "\n");
    const fs::path said = root / "guard.txt";

    const std::string command =
        "env XDG_DATA_HOME='" + (root / "data").string() + "' KORVASET_TEST_PKEXEC='" +
        pkexec.string() + "' KORVASET_TEST_HEALTH_DEADLINE_MS=3000 KORVASET_UPDATE_HEALTH=fd:9 '" +
        guard.string() + "' --previous 0.1.0 --next 0.2.0 --helper /usr/lib/korvaset/helper -- '" +
        program.string() + "' a 'c d' >'" + said.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.ending) << read(said);
    EXPECT_NE(read(said).find(c.said), std::string::npos) << read(said);
    // The copy's folder goes with the guard; what it watched is gone too.
    EXPECT_FALSE(fs::exists(copy_folder));

    const fs::path state =
        root / "data" / "com.korvaset.masaustu-update" / "update-state.json";
    if (c.restored) {
      EXPECT_EQ(read(asked), "/usr/lib/korvaset/helper --restore 0.1.0\n");
      EXPECT_EQ(read(state), "{\"failedVersion\":\"0.2.0\",\"noticePending\":true}\n");
      // Watched once with the channel (and only its own), then started again, unwatched, with
      // the same arguments.
      ASSERT_TRUE(eventually([&] { return lines(read(runs)).size() == 2; })) << read(runs);
      EXPECT_EQ(lines(read(runs)), (std::vector<std::string>{"fd:3 a c d", "unwatched a c d"}));
    } else {
      EXPECT_EQ(read(asked), c.restore_status == 0 ? "" : "/usr/lib/korvaset/helper --restore 0.1.0\n");
      EXPECT_FALSE(fs::exists(state));
      EXPECT_EQ(lines(read(runs)), (std::vector<std::string>{"fd:3 a c d"}));
    }
    if (fs::exists(program.string() + ".child")) {
      const std::string child = read(program.string() + ".child");
      (void)std::system(("kill " + child + " 2>/dev/null").c_str());
    }
  }
  fs::remove_all(root);
}

}  // namespace
