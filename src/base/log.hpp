// Developer diagnostics. The product installs no sink, so these lines go nowhere unless a
// developer sets KORVASET_LOG (any value) to see them on standard error.
#pragma once

#include <string_view>

namespace korvaset::log {

void error(std::string_view message);
void warn(std::string_view message);
void debug(std::string_view message);

}  // namespace korvaset::log
