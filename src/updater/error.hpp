// Error values of the self-update path: signature checks, package recognition and extraction.
// The kind lets the updater tell a forged package from a broken download or a full disk.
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
  bad_archive,               // not a readable ZIP
  unsafe_entry,              // an entry would land outside the target folder
  unsupported_entry,         // compressed, encrypted, symlink or special-file entry
  io,                        // the file system refused something
  no_installer,              // nothing to start in the extracted folder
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
