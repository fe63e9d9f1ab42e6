// The page's open-url request: which addresses (and programs) the permission set lets a page
// open, the decision for one request, and the command handler that runs the allowed ones.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/glob.hpp"
#include "config/permission_set.hpp"
#include "framework/commands.hpp"

namespace korvaset::opener {

inline constexpr const char* open_url_command_name = "open_url";

// Which program an address entry lets a request name, from the entry's "app" value.
struct ProgramRule {
  enum class Kind {
    none,   // "app" absent: the request must name no program
    any,    // true: any program, or none
    never,  // false: the entry matches no request
    named,  // a text: exactly that program
  };
  Kind kind = Kind::none;
  std::string name;  // named only

  bool accepts(const std::optional<std::string>& program) const;
};

// One scope entry that concerns addresses: {"url": pattern, "app": rule}.
struct UrlEntry {
  base::Glob pattern;  // against the whole address, case-sensitively
  ProgramRule program;

  bool matches(std::string_view url, const std::optional<std::string>& program) const;
};

struct UrlEntries {
  std::vector<UrlEntry> denied;
  std::vector<UrlEntry> allowed;
};

// Compiles the address entries of `scopes`, in order. Entries without a "url" key concern other
// commands (file paths, say) and are skipped; an entry that is not an object, a "url" that is
// not a text or does not compile, or an "app" that is neither a boolean nor a text, fails.
Result<std::vector<UrlEntry>> compile_url_entries(std::span<const nlohmann::json> scopes);

// The entries for open-url requests: for each list, those the permission set attaches to the
// request's command identifier first, then those it attaches to the facility's namespace.
Result<UrlEntries> url_entries(const config::PermissionSet& permissions);

// "Not allowed to open url " + url, and " with " + program when a program was named.
std::string open_url_refusal(std::string_view url, const std::optional<std::string>& program);

// A denied entry that matches refuses; otherwise an allowed one must match. The error is the
// refusal text.
Result<void> decide_open_url(const UrlEntries& entries, const std::string& url,
                             const std::optional<std::string>& program);

// What an allowed request runs: opens `url`, with `program` when given.
using OpenFunction =
    std::function<Result<void>(const std::string& url, const std::optional<std::string>& program)>;

// Compiles the application's entries once and keeps them in its state for the handler; fails on
// an entry that does not compile, so a broken permission set shows at start, not on a click.
Result<void> prepare_open_url(const framework::AppHandle& app);

// The page-side handler: arguments {"url": text, "with": text, optional}. Decides on the
// caller's thread against the prepared entries (none prepared: everything is refused), then
// runs `open` on a worker thread and answers null, or the refusal or the system's error text.
framework::CommandHandler open_url_command(OpenFunction open);

}  // namespace korvaset::opener
