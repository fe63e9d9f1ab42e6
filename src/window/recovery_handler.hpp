// The main window's answer to its page's process ending or hanging: the decision of
// content_recovery.hpp, its questions shown as the shell's native message dialogs and its steps
// carried out on the window.
#pragma once

#include "framework/app.hpp"
#include "window/policies.hpp"

namespace korvaset::window {

// For WindowSpec::on_content of the main window. Addresses the navigation policy would refuse
// are never loaded again; the start page is loaded instead.
framework::ContentHandler content_recovery_handler(framework::AppHandle app,
                                                   PolicySettings settings);

}  // namespace korvaset::window
