// A next version that cannot start, for the Windows update tests: it says it runs, as the real
// shell does first of all after an update, and then fails before any window exists: ends with
// the shell's failure status (KORVASET_BROKEN_EXIT) or crashes with an access violation
// (KORVASET_BROKEN_CRASH). When KORVASET_TEST_BROKEN_LOG names a file it appends when it started
// (the system clock, in 100-ns units since 1601), so a test can tell how long the way back took.
// Packaged like the shell, so it carries the shell's installer-kind marker.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "updater/health_report.hpp"
#include "updater/installer_kind.hpp"

#if defined(KORVASET_BROKEN_CRASH)
namespace {

// An unhandled fault ends the process with the fault's code, as it does where no debugger is
// set up (Wine's would otherwise hold the process and show its dialog).
LONG WINAPI end_with_fault(EXCEPTION_POINTERS*) {
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace
#endif

int wmain() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  if (const wchar_t* log = _wgetenv(L"KORVASET_TEST_BROKEN_LOG"); log && *log) {
    if (FILE* f = _wfopen(log, L"a")) {
      std::fprintf(f, "%llu\n",
                   (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
      std::fclose(f);
    }
  }
  const auto report = korvaset::updater::open_health_report();
  // Read as the shell reads it, which also keeps the installer-kind marker in the program for
  // the packaging step to stamp.
  std::fprintf(stderr, "installed by: %d\n",
               static_cast<int>(korvaset::updater::running_installer_kind()));
#if defined(KORVASET_BROKEN_EXIT)
  std::fprintf(stderr, "Korvaset başlatılamadı: this version is broken on purpose\n");
  return 101;
#else
  SetUnhandledExceptionFilter(end_with_fault);
  *static_cast<volatile int*>(nullptr) = 1;
  return 0;
#endif
}
