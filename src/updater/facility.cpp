#include "updater/facility.hpp"

namespace korvaset::updater {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  return f;
}

}  // namespace korvaset::updater
