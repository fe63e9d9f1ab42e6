// Process entry of korvaset-release on Windows: the wide command line as UTF-8, and a console
// that shows UTF-8 output (file names, notes) as written.
#include "base/system_win32.hpp"
// After windows.h, which the line above brings:
#include <string>
#include <vector>

#include "release/release.hpp"

int wmain(int argc, wchar_t** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(korvaset::win32::from_wide(argv[i]));
  return korvaset::release::run(args);
}
