/*
 * Builds the null-terminated argument and environment arrays posix_spawn needs and fixes the
 * child's descriptors and signal state before its program runs; a filtered copy of this process's
 * environment can be made separately.
 */
#include "base/spawn_posix.hpp"

#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace korvaset::base {

Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("no program to start");
  // The pointers borrow from argv, which must stay unchanged until posix_spawn returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int keep_below = 3;
  if (options.channel >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.channel, options.channel_as);
    keep_below = options.channel_as + 1;
  }
  // File actions run in the order added, so the channel is duplicated before this closes its
  // original. With channel_as 3, descriptors 0 to 3 stay open.
  posix_spawn_file_actions_addclosefrom_np(&actions, keep_below);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::vector<std::string> environment_without(const std::function<bool(std::string_view)>& drop) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Without "=", the whole entry is the name.
    if (!drop(entry.substr(0, eq))) out.emplace_back(entry);
  }
  return out;
}

}  // namespace korvaset::base
