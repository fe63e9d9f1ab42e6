// The shell's startup sequence: configuration, facilities, setup hook, event loop.
#pragma once

namespace korvaset {

// Runs the shell until its window closes; returns the process exit code (0 or 101).
int run();

}  // namespace korvaset
