// Process entry of korvaset-update-guard on Linux. The old shell starts it, in a session of its
// own, from a copy outside the installed program's folder; it watches one start of the new
// version and ends.
#include <cstdio>
#include <string>
#include <vector>

#include "guard/guard.hpp"
#include "guard/guard_posix.hpp"

int main(int argc, char** argv) {
  using namespace korvaset::guard;
  const auto request =
      parse_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!request) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                 request.error().message.c_str());
    return static_cast<int>(Ending::usage);
  }
  const Report report = run_guard(*request, native_platform(*request));
  remove_own_folder();
  if (report.ending != Ending::kept) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                 report.message.c_str());
  }
  return static_cast<int>(report.ending);
}
