// Starting another program from one that holds a window system connection, a web view and
// sockets: without a shell, with none of this process's descriptors, and with the signals of a
// fresh program whatever the starting thread blocks or ignores.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvaset::base {

struct SpawnOptions {
  // The child's whole environment, as NAME=value entries.
  std::vector<std::string> environment;
  // When >= 0, this descriptor is the child's descriptor `channel_as`, the one it keeps beside
  // standard input, output and error.
  int channel = -1;
  int channel_as = 3;
  // A session of its own: the child outlives this process and its terminal.
  bool new_session = false;
};

// Starts argv (argv[0] is the program's absolute path). A program that cannot be executed is an
// error here, not a child that ends at once: glibc's posix_spawn returns after the exec.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options);

// This process's environment without the entries whose name `drop` picks.
std::vector<std::string> environment_without(const std::function<bool(std::string_view)>& drop);

}  // namespace korvaset::base
