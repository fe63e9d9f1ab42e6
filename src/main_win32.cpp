// Process entry of the Windows program (wide-character entry, GUI subsystem).
#include "shell/run.hpp"

int wmain() {
  return korvaset::run();
}
