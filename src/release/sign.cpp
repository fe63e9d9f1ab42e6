/*
 * Signs each file named on the command line with one secret key and leaves two signature files
 * beside it. The key is loaded first, with a password if it is encrypted; then each file is hashed
 * in pieces, or read whole for a legacy signature, signed, and its signature text parsed again as
 * a check. Results collect as staged files, and the final names are taken only after the last
 * input has succeeded. Helpers return errors as values, and sign() turns them into one message and
 * an exit code.
 */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/semver.hpp"
#include "base/utf8_path.hpp"
#include "release/release.hpp"
#include "release/system.hpp"

namespace korvaset::release {

namespace {

// A secret key file is two short lines.
constexpr std::size_t kMaxSecretKeyFileBytes = 64 * 1024;

// Checks the path before a stream is opened on it: on Linux a directory can open as a stream and
// fail only when read. The error_code overloads report trouble through the result instead of
// throwing.
Result<void> regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(base::path_to_utf8(path) +
                (std::filesystem::exists(path, ec) ? ": not a regular file" : ": no such file"));
  }
  return {};
}

// Reads the file straight into a SecretBuffer, so the key text does not pass through an ordinary
// string here.
Result<updater::SecretBuffer> read_secret_file(const std::filesystem::path& path) {
  if (auto r = regular_file(path); !r) return std::unexpected(r.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(base::path_to_utf8(path) + ": cannot be opened");
  // One byte more than the limit, so that an overlong file shows itself: 65536 bytes read is
  // accepted, 65537 is refused, and the rest of a huge file is never read.
  updater::SecretBuffer text(kMaxSecretKeyFileBytes + 1);
  text.resize(text.capacity());
  in.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means a read error. gcount() then gives the real length.
  if (in.bad()) return fail(base::path_to_utf8(path) + ": cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSecretKeyFileBytes) {
    return fail(base::path_to_utf8(path) + ": too long to be a secret key file");
  }
  return text;
}

// Reads, parses and opens the key in that order, so a missing or malformed file is reported before
// a password is asked for.
Result<updater::SecretKey> load_secret_key(const Arguments& args, const std::string& key_arg) {
  const auto path = base::path_from_utf8(key_arg);
  auto text = read_secret_file(path);
  if (!text) return std::unexpected(text.error());
  auto file = updater::parse_secret_key_file(text->text());
  if (!file) return fail(key_arg + ": " + file.error().message);
  // Stays empty for an unencrypted key, and open_secret_key then gets a null pointer instead of a
  // password.
  std::optional<updater::SecretBuffer> pass;
  if (file->encrypted) {
    auto p = password(args, "Password for " + key_arg + ": ");
    if (!p) return std::unexpected(p.error());
    pass = std::move(*p);
    inform("deriving the decryption key from the password (a few seconds)...");
  }
  auto key = updater::open_secret_key(*file, pass ? &*pass : nullptr);
  if (!key) return fail(key_arg + ": " + key.error().message);
  return std::move(*key);
}

// The whole file streamed through BLAKE2b: memory stays at one piece whatever the file's size.
Result<updater::Prehash::Digest> hash_file(const std::filesystem::path& path) {
  updater::Prehash hash;
  // No regular_file() call is needed first, since read_in_pieces checks the file it opens. An
  // empty file yields no pieces, and the digest is then that of empty input.
  auto read =
      read_in_pieces(path, [&](std::span<const unsigned char> piece) { hash.update(piece); });
  if (!read) return std::unexpected(read.error());
  return hash.finish();
}

// Needed for legacy signatures, which cover the file's bytes themselves and not a digest, so
// memory grows with the file.
Result<std::string> whole_file(const std::filesystem::path& path) {
  if (auto r = regular_file(path); !r) return std::unexpected(r.error());
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail(base::path_to_utf8(path) + ": cannot be opened");
  // The stream was opened at its end, so the position is the size; seekg(0) must come before the
  // read.
  const auto size = in.tellg();
  if (size < 0) return fail(base::path_to_utf8(path) + ": cannot be read");
  std::string data(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(data.data(), size);
  // Fewer bytes than measured, as when the file shrinks meanwhile, is an error, so a partly filled
  // buffer is never signed. An empty file passes with 0 equal to 0.
  if (in.gcount() != size) return fail(base::path_to_utf8(path) + ": cannot be read");
  return data;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int sign(const Arguments& args) {
  const auto key_arg = args.value("key");
  if (!key_arg || args.operands().empty()) {
    report("sign: needs --key SECRET and at least one FILE");
    return kExitUsage;
  }
  // Settled before the key is loaded, so a mistyped version fails without a password prompt.
  std::optional<std::string> version;
  if (const auto v = args.value("version")) {
    // The shell's reading of a version, so that the signed one is one it can compare.
    auto parsed = base::parse_version(base::strip_v(*v));
    if (!parsed) {
      report("sign: --version '" + *v + "' is not a version: " + parsed.error().message);
      return kExitFailed;
    }
    // The parsed version's own text is signed, not the argument as typed.
    version = parsed->text();
  }
  const bool legacy = args.flag("legacy");

  auto key = load_secret_key(args, *key_arg);
  if (!key) {
    report("sign: " + key.error().message + "; nothing was written");
    return kExitFailed;
  }
  const std::string untrusted =
      "signature from korvaset-release, key " + updater::key_id_text(key->key_id);

  // Every signature is made and staged before any file takes its name, so a failure on the
  // third file leaves the first two as they were.
  std::vector<StagedFile> staged;
  std::vector<std::string> done;
  for (const std::string& file_arg : args.operands()) {
    const auto path = base::path_from_utf8(file_arg);
    // Messages about reading or writing name their file already.
    const auto failed = [&](const std::string& why) {
      report("sign: " + why + "; nothing was written");
      return kExitFailed;
    };
    // Only the file name goes into the comment, not its folder. The clock is read again for each
    // file, so times within one run can differ.
    auto comment = updater::release_trusted_comment(
        now_unix(), base::path_to_utf8(path.filename()), !legacy,
        version ? std::optional<std::string_view>(*version) : std::nullopt);
    if (!comment) return failed(file_arg + ": " + comment.error().message);

    updater::UpdateResult<updater::Signature> sig;
    if (legacy) {
      auto data = whole_file(path);
      if (!data) return failed(data.error().message);
      sig = updater::sign_legacy(
          *key, {reinterpret_cast<const unsigned char*>(data->data()), data->size()},
          std::move(*comment));
    } else {
      auto digest = hash_file(path);
      if (!digest) return failed(digest.error().message);
      sig = updater::sign_prehashed(*key, *digest, std::move(*comment));
    }
    // Whichever branch ran, its failure is handled here; the trusted comment has been moved from
    // by now.
    if (!sig) return failed(file_arg + ": " + sig.error().message);
    auto text = updater::signature_file_text(*sig, untrusted);
    if (!text) return failed(file_arg + ": " + text.error().message);
    // What the shell will read back: the .minisig text must parse as its parser reads it.
    if (auto back = updater::parse_signature_file(*text); !back) {
      return failed(file_arg + ": " + back.error().message);
    }

    auto minisig_path = path;
    // Appends to the whole name and keeps the extension: app.zip gives app.zip.minisig and, below,
    // app.zip.sig.
    minisig_path += ".minisig";
    auto sig_path = path;
    sig_path += ".sig";
    auto minisig = StagedFile::write(minisig_path, *text, FileAccess::usual);
    if (!minisig) return failed(minisig.error().message);
    // The .sig file holds the entire .minisig text as one Base64 string and a newline, so both
    // files carry the same signature.
    auto manifest_form =
        StagedFile::write(sig_path, updater::to_base64(*text) + "\n", FileAccess::usual);
    if (!manifest_form) return failed(manifest_form.error().message);
    // Moved in only once both files are written; if the second write fails, the local minisig
    // object removes the first.
    staged.push_back(std::move(*minisig));
    staged.push_back(std::move(*manifest_form));
    done.push_back(file_arg + ": " + base::path_to_utf8(minisig_path) + ", " +
                   base::path_to_utf8(sig_path));
  }
  // Each commit is separate: files moved before a failing one stay in place, so this message does
  // not say that nothing was written. Those not yet moved are removed with the vector.
  for (StagedFile& f : staged) {
    if (auto r = f.commit(/*replace=*/true); !r) {
      report("sign: " + r.error().message);
      return kExitFailed;
    }
  }
  // Printed only after every commit has succeeded, so a listed file is one that is in place.
  for (const std::string& line : done) std::printf("%s\n", line.c_str());
  inform("signed by key " + updater::key_id_text(key->key_id) +
         (version ? ", version " + *version : std::string(", no version named")) +
         (legacy ? ", legacy (not prehashed)" : ""));
  return kExitOk;
}

}  // namespace korvaset::release
