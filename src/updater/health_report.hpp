// The newly started program's side of the update guard's watch: when KORVASET_UPDATE_HEALTH names
// a channel, the program says "started <pid>" as soon as it runs and "painted" once its start
// page is on the screen, then closes the channel. Without the variable it does nothing.
#pragma once

#include <memory>

namespace korvaset::updater {

class HealthReport {
 public:
  virtual ~HealthReport() = default;
  // Sends "painted" and closes the channel; later calls do nothing. Any thread.
  virtual void painted() = 0;
};

// Reads KORVASET_UPDATE_HEALTH and takes it out of this process's environment (a program this
// one starts is not the one being watched), opens the channel and sends "started <pid>".
// nullptr when the variable is not set or names nothing usable: the program then runs as ever.
std::unique_ptr<HealthReport> open_health_report();

}  // namespace korvaset::updater
