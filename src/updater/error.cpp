/*
 * Gives each error kind a fixed text spelled like its enumerator. UpdateError::to_error puts that
 * text before the message, so an io error with the message "disk full" becomes "io: disk full".
 * The views point at string literals, so they stay valid for the whole run and callers need not
 * copy them.
 */
#include "updater/error.hpp"

namespace korvaset::updater {

std::string_view to_string(UpdateErrorKind kind) {
  // With no default label, a compiler that warns about unhandled enumerators can point here when a
  // kind is added without its text. A default would silence that, and the new kind would read as
  // "unknown" in every converted error.
  switch (kind) {
    case UpdateErrorKind::bad_key:
      return "bad_key";
    case UpdateErrorKind::bad_signature:
      return "bad_signature";
    case UpdateErrorKind::key_id_mismatch:
      return "key_id_mismatch";
    case UpdateErrorKind::signature_invalid:
      return "signature_invalid";
    case UpdateErrorKind::global_signature_invalid:
      return "global_signature_invalid";
    case UpdateErrorKind::version_mismatch:
      return "version_mismatch";
    case UpdateErrorKind::version_missing:
      return "version_missing";
    case UpdateErrorKind::crypto_unavailable:
      return "crypto_unavailable";
    case UpdateErrorKind::bad_secret_key:
      return "bad_secret_key";
    case UpdateErrorKind::wrong_password:
      return "wrong_password";
    case UpdateErrorKind::bad_archive:
      return "bad_archive";
    case UpdateErrorKind::unsafe_entry:
      return "unsafe_entry";
    case UpdateErrorKind::unsupported_entry:
      return "unsupported_entry";
    case UpdateErrorKind::io:
      return "io";
    case UpdateErrorKind::no_installer:
      return "no_installer";
    case UpdateErrorKind::bad_settings:
      return "bad_settings";
    case UpdateErrorKind::no_endpoints:
      return "no_endpoints";
    case UpdateErrorKind::executable_path:
      return "executable_path";
    case UpdateErrorKind::bad_address:
      return "bad_address";
    case UpdateErrorKind::client:
      return "client";
    case UpdateErrorKind::transport:
      return "transport";
    case UpdateErrorKind::body_unreadable:
      return "body_unreadable";
    case UpdateErrorKind::body_too_large:
      return "body_too_large";
    case UpdateErrorKind::not_json:
      return "not_json";
    case UpdateErrorKind::invalid_manifest:
      return "invalid_manifest";
    case UpdateErrorKind::no_release:
      return "no_release";
    case UpdateErrorKind::platform_not_found:
      return "platform_not_found";
    case UpdateErrorKind::insecure_address:
      return "insecure_address";
    case UpdateErrorKind::download_status:
      return "download_status";
    case UpdateErrorKind::invalid_package:
      return "invalid_package";
    case UpdateErrorKind::unsupported_package:
      return "unsupported_package";
    case UpdateErrorKind::launch:
      return "launch";
    case UpdateErrorKind::install_failed:
      return "install_failed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without
  // this line the function would run off its end, which is undefined behaviour.
  return "unknown";
}

}  // namespace korvaset::updater
