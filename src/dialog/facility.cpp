#include "dialog/facility.hpp"

namespace korvaset::dialog {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  return f;
}

}  // namespace korvaset::dialog
