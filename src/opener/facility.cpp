#include "opener/facility.hpp"

namespace korvaset::opener {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  return f;
}

}  // namespace korvaset::opener
