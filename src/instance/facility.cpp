#include "instance/facility.hpp"

namespace korvaset::instance {

framework::Facility facility(SecondLaunchHandler handler) {
  framework::Facility f;
  f.id = facility_id;
  f.setup = [handler = std::move(handler)](framework::AppHandle&) -> Result<void> {
    (void)handler;
    return {};
  };
  return f;
}

}  // namespace korvaset::instance
