// The opener facility: its identifier and its page-side open_url command. It adds no page
// script: links that want a new window reach the window's new-window policy instead.
#pragma once

#include "framework/app.hpp"

namespace korvaset::opener {

inline constexpr const char* facility_id = "opener";

framework::Facility facility();

}  // namespace korvaset::opener
