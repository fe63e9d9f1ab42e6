// The permission set: which page-to-shell commands a page may call, from which window and
// from which kind of origin. Filled from the permission catalogue when AppConfig is built.
#pragma once

namespace korvaset::config {

struct PermissionSet {};

}  // namespace korvaset::config
