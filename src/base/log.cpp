/*
 * Prints each message as one line on standard error, tagged with its level.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvaset::log {

namespace {

void write(const char* level, std::string_view message) {
  // Read once, at the first message of any level; setting the variable later changes nothing.
  static const bool enabled = std::getenv("KORVASET_LOG") != nullptr;
  if (!enabled) return;
  std::fprintf(stderr, "[korvaset %s] %.*s\n", level, static_cast<int>(message.size()),
               message.data());
}

}  // namespace

void error(std::string_view message) {
  write("error", message);
}
void warn(std::string_view message) {
  write("warn", message);
}
void debug(std::string_view message) {
  write("debug", message);
}

}  // namespace korvaset::log
