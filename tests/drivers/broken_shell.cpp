// A next version that cannot start, for the update tests: it says it runs, as the real shell does
// first of all after an update, and then fails before any window exists: ends with the shell's
// failure status (KORVASET_BROKEN_EXIT), crashes (KORVASET_BROKEN_CRASH) or hangs
// (KORVASET_BROKEN_HANG). It writes when it started (nanoseconds since the machine booted, the
// clock of a process's start time in /proc) to "<its own path>.started", so a test can tell how
// long the way back took.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "updater/health_report.hpp"

int main() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n > 0) {
    self.resize(static_cast<std::size_t>(n));
    std::ofstream(self + ".started", std::ios::app)
        << static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec << "\n";
  }
  const auto report = korvaset::updater::open_health_report();
#if defined(KORVASET_BROKEN_EXIT)
  std::fprintf(stderr, "Korvaset başlatılamadı: this version is broken on purpose\n");
  return 101;
#elif defined(KORVASET_BROKEN_CRASH)
  ::raise(SIGSEGV);
  return 0;
#else
  while (true) ::pause();
#endif
}
