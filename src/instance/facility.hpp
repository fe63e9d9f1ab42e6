// The single-instance facility: the first launch holds the lock and listens; a later launch
// forwards its working directory and arguments to it and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace korvaset::instance {

inline constexpr const char* facility_id = "single-instance";

using SecondLaunchHandler = std::function<void(
    framework::AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

framework::Facility facility(SecondLaunchHandler handler);

}  // namespace korvaset::instance
