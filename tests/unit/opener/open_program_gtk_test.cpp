#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/own_environment.hpp"
#include "opener/opener.hpp"

namespace korvaset::opener {
namespace {

namespace fs = std::filesystem;

// A program started for the user gets the environment the shell was started with: what the
// shell set for its own process (toolkit and engine settings) stays behind.
TEST(OpenWithProgram, TheProgramDoesNotInheritWhatTheShellSetForItself) {
  const fs::path dir =
      fs::temp_directory_path() / ("korvaset-open-env-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path script = dir / "write_env.sh";
  const fs::path out = dir / "env.txt";
  std::ofstream(script) << "env > '" << (dir / "env.part").string() << "' && mv '"
                        << (dir / "env.part").string() << "' '" << out.string() << "'\n";

  ::setenv("KORVASET_TEST_INHERITED_SETTING", "kept", 1);
  ::setenv("KORVASET_TEST_OWN_SETTING", "dropped", 1);
  base::mark_own_environment("KORVASET_TEST_OWN_SETTING");

  // The address is handed to the program as its one argument: sh runs the script.
  ASSERT_TRUE(open(script.string(), std::string("sh")).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(out)) << "the program did not run";
  std::stringstream env;
  env << std::ifstream(out).rdbuf();
  const std::string text = "\n" + env.str();
  EXPECT_NE(text.find("\nKORVASET_TEST_INHERITED_SETTING=kept\n"), std::string::npos);
  EXPECT_EQ(text.find("KORVASET_TEST_OWN_SETTING"), std::string::npos);

  ::unsetenv("KORVASET_TEST_INHERITED_SETTING");
  ::unsetenv("KORVASET_TEST_OWN_SETTING");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvaset::opener
