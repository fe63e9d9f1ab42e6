#include "shell/run.hpp"

namespace korvaset {

int run() { return 0; }

}  // namespace korvaset
