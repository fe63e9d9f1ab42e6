// Process entry of korvaset-update-guard on Windows: a GUI-subsystem program, so that no console
// window opens beside the installer. The old shell starts it from a copy in a temporary folder
// of its own; it starts the installer, watches one start of the new version and ends.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/system_win32.hpp"
#include "guard/guard.hpp"
#include "guard/guard_win32.hpp"

int wmain() {
  using namespace korvaset::guard;
  std::vector<std::string> args;
  int count = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(korvaset::win32::from_wide(argv[i]));
    LocalFree(argv);
  }
  const auto request = parse_arguments(args);
  if (!request) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                 request.error().message.c_str());
    return static_cast<int>(Ending::usage);
  }
  const Report report = run_guard(*request, native_platform(*request));
  if (report.ending != Ending::kept) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                 report.message.c_str());
  }
  return static_cast<int>(report.ending);
}
