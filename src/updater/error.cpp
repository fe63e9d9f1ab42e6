#include "updater/error.hpp"

namespace korvaset::updater {

std::string_view to_string(UpdateErrorKind kind) {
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
  }
  return "unknown";
}

}  // namespace korvaset::updater
