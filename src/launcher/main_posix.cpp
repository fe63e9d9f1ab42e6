// The program users start on Linux. It settles the single-instance question before the web view
// libraries are loaded: a later launch forwards its command line and ends within milliseconds,
// instead of first mapping the ~170 libraries the web view needs. The first launch keeps the
// lock and becomes the shell itself (korvaset-shell beside this file) with exec, so the process,
// its id and its arguments stay the same.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/identity.hpp"
#include "instance/guard.hpp"
#include "instance/transport.hpp"

namespace {

std::string program_folder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int, char** argv) {
  using namespace korvaset;
  const char* identifier = config::identity::identifier;
  instance::LockAttempt lock = instance::take_instance_lock(identifier);
  if (instance::role_for(lock.outcome) == instance::Role::later_launch) {
    instance::forward_to_running_instance(identifier);
    return 0;
  }
  // A lock that cannot be taken at all is the shell's to report; it tries again itself.
  if (lock.lock) instance::keep_lock_across_exec(*lock.lock);
  const std::string shell = program_folder() + "/korvaset-shell";
  ::execv(shell.c_str(), argv);
  std::fprintf(stderr, "Korvaset başlatılamadı: cannot start %s: %s\n", shell.c_str(),
               std::strerror(errno));
  return 101;
}
