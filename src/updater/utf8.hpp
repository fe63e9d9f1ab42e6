// Strict UTF-8 validation for text that arrives with an update (signature files, settings).
// Strict means no overlong forms, no surrogates and nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace korvaset::updater {

bool is_valid_utf8(std::string_view text);

}  // namespace korvaset::updater
