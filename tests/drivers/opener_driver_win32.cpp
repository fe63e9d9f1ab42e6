// Test driver for the Windows opener: reveals the paths it is given and prints "ok" or
// "error: <message>".
//
//   opener_driver PATH…
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/system_win32.hpp"
#include "opener/opener.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) paths.push_back(korvaset::win32::from_wide(argv[i]));
  auto revealed = korvaset::opener::reveal(paths);
  if (!revealed) {
    std::printf("error: %s\n", revealed.error().message.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
