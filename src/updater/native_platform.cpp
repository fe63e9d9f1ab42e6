// The updater's view of the platform it was built for: names fixed at compile time and the
// platform layer's pieces put together. Kept apart from check.cpp and install.cpp so that code
// using them with pieces of its own does not pull in the platform's.
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/installer_kind.hpp"

namespace korvaset::updater {

Target native_target() {
  Target t;
  t.os = native_os_name();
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

InstallPlatform native_install_platform() {
  InstallPlatform p;
  p.make_client = &make_http_client;
  p.runnable_kinds = package_kinds_installed_on(native_os_name());
  p.create_folder = &create_update_folder;
  p.write_file = &write_new_file;
  p.extract_zip = native_zip_extraction();
  p.remove_folder = &remove_update_folder;
  p.systemroot = system_root();
  p.open_installer = &open_installer;
  p.install_package = &install_package;
  p.restart = &restart_program;
  p.place_guard = &place_update_guard;
  p.restart_guarded = &restart_guarded;
  p.open_installer_guarded = &open_installer_guarded;
  return p;
}

}  // namespace korvaset::updater
