// The message dialog facility: native message boxes for the shell's own code, and the message
// command for pages. Pages keep the web view's own alert, confirm and prompt, so it adds no
// page script.
#pragma once

#include "framework/app.hpp"

namespace korvaset::dialog {

inline constexpr const char* facility_id = "dialog";

framework::Facility facility();

}  // namespace korvaset::dialog
