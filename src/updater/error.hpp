// Error values of the self-update path: the update check, the download, signature checks, package
// recognition, extraction and the installer launch. The kind lets callers tell a forged package
// from a broken download or a full disk.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace korvaset::updater {

enum class UpdateErrorKind {
  bad_key,                   // the configured public key is not a minisign key
  bad_signature,             // the .minisig text cannot be parsed
  key_id_mismatch,           // signed by another key than the configured one
  signature_invalid,         // the package bytes do not match the signature
  global_signature_invalid,  // the trusted comment was altered
  version_mismatch,          // signed version differs from the announced one
  version_missing,           // a signed version is required but absent
  crypto_unavailable,        // libsodium failed to initialise
  // The maker's side (korvaset-release): signing keys.
  bad_secret_key,     // the secret key file is not a minisign secret key, or is damaged
  wrong_password,     // the password does not open the secret key
  bad_archive,        // not a readable ZIP
  unsafe_entry,       // an entry would land outside the target folder
  unsupported_entry,  // compressed, encrypted, symlink or special-file entry
  io,                 // the file system refused something
  no_installer,       // nothing to start in the extracted folder
  // The update check and its HTTP client.
  bad_settings,        // the updater section of the configuration is refused
  no_endpoints,        // there is no address to ask
  executable_path,     // the running program's own path or folder is unknown
  bad_address,         // an endpoint no longer parses after its placeholders are filled in
  client,              // the HTTP client cannot be built (an unusable proxy address, say)
  transport,           // a request could not be completed (DNS, connect, TLS, timeout)
  body_unreadable,     // the connection broke while the answer's body was read
  body_too_large,      // the answer is bigger than the check (or the download) will hold
  not_json,            // the answer's body is not JSON (or is nested too deep to be a manifest)
  invalid_manifest,    // JSON, but not an update manifest
  no_release,          // no endpoint answered with a manifest
  platform_not_found,  // the manifest has nothing for this platform
  insecure_address,    // the package address is not https, and insecure transport is not allowed
  // The download and the installer hand-off.
  download_status,      // the package address answered with a status outside 200-299
  invalid_package,      // the verified bytes are none of the known package kinds
  unsupported_package,  // a known kind that this system cannot install (a ZIP offered to Linux)
  launch,               // the installer could not be started
  install_failed,       // the package manager refused or failed the installation
};

std::string_view to_string(UpdateErrorKind kind);

struct UpdateError {
  UpdateErrorKind kind;
  std::string message;

  // For callers that only speak korvaset::Error; the kind leads the message so logs keep it.
  Error to_error() const { return Error(std::string(to_string(kind)) + ": " + message); }
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> update_fail(UpdateErrorKind kind, std::string message) {
  return std::unexpected(UpdateError{kind, std::move(message)});
}

}  // namespace korvaset::updater
