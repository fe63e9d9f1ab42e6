// The updater facility: reads the updater settings from AppConfig when the application is
// built (a bad section fails the start) and keeps them for the update flow.
#pragma once

#include "framework/app.hpp"

namespace korvaset::updater {

inline constexpr const char* facility_id = "updater";

framework::Facility facility();

}  // namespace korvaset::updater
