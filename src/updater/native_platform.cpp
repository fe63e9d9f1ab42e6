// The updater's view of the platform it was built for: names fixed at compile time and the
// platform layer's pieces put together. Kept apart from check.cpp so that code using the check
// with pieces of its own does not pull in the platform's HTTP client.
#include "updater/check.hpp"
#include "updater/installer_kind.hpp"

namespace korvaset::updater {

Target native_target() {
  Target t;
#if defined(_WIN32)
  t.os = "windows";
#elif defined(__linux__)
  t.os = "linux";
#else
#error "unknown operating system: add its name for update manifests"
#endif
#if defined(__x86_64__)
  t.arch = "x86_64";
#elif defined(__aarch64__)
  t.arch = "aarch64";
#elif defined(__i386__)
  t.arch = "i686";
#elif defined(__arm__)
  t.arch = "armv7";
#else
#error "unknown architecture: add its name for update manifests"
#endif
  t.installer_kind = running_installer_kind();
  return t;
}

CheckPlatform native_check_platform() {
  return CheckPlatform{&make_http_client, &current_executable_path};
}

}  // namespace korvaset::updater
