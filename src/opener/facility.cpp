/*
 * Builds the record that ties the command to its setup step: setup stores the compiled entries in
 * the app state, where the command looks them up.
 */
#include "opener/facility.hpp"

#include "opener/open_url.hpp"
#include "opener/opener.hpp"

namespace korvaset::opener {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  f.setup = [](framework::AppHandle& app) { return prepare_open_url(app); };
  f.commands[open_url_command_name] =
      open_url_command([](const std::string& url, const std::optional<std::string>& program) {
        return open(url, program);
      });
  return f;
}

}  // namespace korvaset::opener
