#include "shell/shell.hpp"

namespace korvaset::shell {

void update_flow(framework::AppHandle) {}

}  // namespace korvaset::shell
