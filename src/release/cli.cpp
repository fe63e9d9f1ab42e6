/*
 * Turns the command line into one command call and an exit status. run() answers help and version
 * requests itself, then looks the first argument up in a table that pairs each command with its
 * handler and the options it takes. Arguments::parse() checks the remaining arguments against that
 * table entry, so a handler starts only when its options are known, have their values and are not
 * wrongly repeated. What the values mean is left to the handler, which reads them back through the
 * accessors of Arguments.
 */
#include <algorithm>
#include <cstdio>

#include "config/build_settings.hpp"
#include "release/release.hpp"

namespace korvaset::release {

namespace {

// run() hands this to fputs() by its pointer alone, which works because the view spans a whole
// string literal and so is followed by its NUL. A view of only a part would print on past its end.
constexpr std::string_view kUsage =
    R"(usage: korvaset-release COMMAND [OPTIONS]

Makes what the shell's updater verifies, and checks it with the shell's own code first.

  keygen [--out DIR] [--unencrypted] [--force] [--password-fd N]
      A new minisign key pair: DIR/update.key (secret, owner-only, password-protected unless
      --unencrypted), DIR/update.pub and DIR/update.pub.b64. Prints the public key in the form
      of the KORVASET_UPDATE_PUBKEY build setting. DIR defaults to the current folder; existing
      keys are kept unless --force.

  sign --key SECRET [--version V] [--legacy] [--password-fd N] FILE...
      For each FILE: FILE.minisig and FILE.sig (the manifest's "signature": base64 of the
      .minisig). The trusted comment holds the time, the file name and, with --version,
      version:V for the shell's signed-version rule. Prehashed unless --legacy.

  manifest --version V --platform KEY=URL[,SIGFILE]... [--notes-file F]
           [--pub-date now|RFC3339] [--pubkey KEY] [--out FILE]
      The static update manifest. SIGFILE (default: the URL's file name + ".sig" in the current
      folder) is a .sig or .minisig file. Refused, with a reason, when the shell would not accept
      it: version, date, URL, a duplicate or unknown platform key, a signature that is not by the
      shell's key or names another version. Written to FILE, or printed.

  verify --manifest FILE [--package FILE] [--pubkey KEY] [--current VERSION] [--target KEY]
      What a shell at VERSION (default: this build's) on platform KEY (default:
      windows-x86_64-nsis) does with the manifest: "no update", "offer V", or "fail KIND: why";
      with --package, also the package's signature, signed version and contents.

  --pubkey KEY: a .pub file, a file with its base64 (as keys/update.pub.b64), or that base64;
  default: the key this build's shell trusts. --password-fd N: read the password from file
  descriptor N (one line) instead of the terminal.

Exit status: 0 done (verify: no update or a good offer), 1 refused or failed (verify: the shell
would fail), 2 usage.
)";

// values() returns a reference, so its answer for an absent option must outlive the call; a local
// empty vector would dangle.
const std::vector<std::string> kNone;

bool known(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Options and operands may be mixed: for sign, "a.exe --key k b.exe" gives the operands a.exe and
// b.exe, and key is k. The first error ends the parse and nothing of the partial result is
// returned.
Result<Arguments> Arguments::parse(const std::vector<std::string>& args, std::size_t first,
                                   const Spec& spec) {
  Arguments out;
  bool options_done = false;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || !arg.starts_with("--") || arg == "-") {
      out.operands_.push_back(arg);
      continue;
    }
    // Only the first "--" is dropped; a second one finds options_done set and becomes an operand.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Split at the first '=', so a value may hold more of them: in "--key=a=b" eq is 5, the name
    // is the 3 characters from position 2, "key", and the value is "a=b".
    const auto eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (known(spec.flags, name)) {
      // The '=' itself is what counts, so "--force=" is refused too.
      if (eq != std::string::npos) return fail("--" + name + " takes no value");
      out.flags_.push_back(name);
      continue;
    }
    const bool single = known(spec.single, name);
    if (!single && !known(spec.repeatable, name)) return fail("unknown option --" + name);
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like: "--out --force" sets out to
      // "--force". Advancing i keeps the loop from reading it a second time.
      value = args[++i];
    } else {
      return fail("--" + name + " needs a value");
    }
    // The list is created on first use. An empty value is stored as well, so "--out= --out=x"
    // counts as given twice.
    auto& slot = out.values_[name];
    if (single && !slot.empty()) return fail("--" + name + " is given twice");
    slot.push_back(std::move(value));
  }
  return out;
}

// An absent option gives nullopt, while "--name=" gives an empty string.
std::optional<std::string> Arguments::value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The reference points into this object or to kNone, so it must not be kept longer than the
// Arguments it came from.
const std::vector<std::string>& Arguments::values(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

bool Arguments::flag(std::string_view name) const {
  return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // A bare call is a usage error, with the text on standard error and status 2; help that was
    // asked for goes to standard output with status 0.
    std::fputs(kUsage.data(), args.empty() ? stderr : stdout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  if (args[0] == "--version") {
    std::printf("korvaset-release %.*s\n", static_cast<int>(build_settings::version.size()),
                build_settings::version.data());
    return kExitOk;
  }

  struct Command {
    std::string_view name;
    Arguments::Spec spec;
    int (*run)(const Arguments&);
  };
  // Each Spec lists its options in the order single, repeatable, flags. An option missing here is
  // refused by parse() before the handler could look at it.
  const Command commands[] = {
      {"keygen", {{"out", "password-fd"}, {}, {"unencrypted", "force"}}, &keygen},
      {"sign", {{"key", "version", "password-fd"}, {}, {"legacy"}}, &sign},
      {"manifest",
       {{"version", "notes-file", "pub-date", "pubkey", "out"}, {"platform"}, {}},
       &manifest},
      {"verify", {{"manifest", "package", "pubkey", "current", "target"}, {}, {}}, &verify},
  };
  for (const Command& c : commands) {
    if (args[0] != c.name) continue;
    // Parsing starts at 1 because args[0] is the command's own name.
    auto parsed = Arguments::parse(args, 1, c.spec);
    if (!parsed) {
      report(std::string(c.name) + ": " + parsed.error().message +
             " (korvaset-release --help shows the options)");
      return kExitUsage;
    }
    return c.run(*parsed);
  }
  report("unknown command '" + args[0] + "' (korvaset-release --help shows the commands)");
  return kExitUsage;
}

}  // namespace korvaset::release
