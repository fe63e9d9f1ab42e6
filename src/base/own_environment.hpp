// Environment variables the program sets for its own process alone (toolkit and engine settings
// chosen for the machine), which the programs it starts for the user must not inherit.
#pragma once

#include <string>
#include <vector>

namespace korvaset::base {

// Records that this process set `name` for itself.
void mark_own_environment(std::string name);

// The names recorded so far, to leave out of a started program's environment.
std::vector<std::string> own_environment();

}  // namespace korvaset::base
