/*
 * Puts together the dialog facility: its id and one entry, the message command.
 */
#include "dialog/facility.hpp"

#include "dialog/message_command.hpp"

namespace korvaset::dialog {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  f.commands[message_command_name] = message_command();
  return f;
}

}  // namespace korvaset::dialog
