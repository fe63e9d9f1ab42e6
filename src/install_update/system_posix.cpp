/*
 * Does the work that needs root for a package install: takes private copies of files, checks a
 * signature over a copy, questions and drives the Debian tools, and rebuilds the installed package
 * into a file that can be put back later. The path of an update runs from copy_caller_file into a
 * PrivateFolder, through verify_copy and package_fields, to apt_install, all working on the copied
 * path. The Debian tools are started through run_program, and its callers judge the exit status
 * and turn it into a Status with a message. Failures travel back as values in Checked.
 * settle_process belongs before the rest, because it sets the process-wide umask and working
 * folder that the later steps run under.
 */
#include "install_update/system_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>

#include "base/unique_fd_posix.hpp"

namespace korvaset::install_update {

namespace {

// Folders of root's own are made here; /tmp is root's and sticky, and mkdtemp never reuses a name.
constexpr const char* kFolderTemplate = "/tmp/korvaset-install-update.XXXXXX";
// One read of copy_caller_file takes at most 1 << 16 = 65536 bytes. With full reads, a file of
// 150000 bytes comes in pieces of 65536, 65536 and 18928, and then a read of 0 ends the loop.
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 16;

// The programs the helper runs, by absolute path, with this environment and nothing of the
// caller's: pkexec clears the environment, but the helper may have been started otherwise.
constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
constexpr const char* kAptGet = "/usr/bin/apt-get";
// Handed to posix_spawn in place of the helper's own environ, so a variable missing here does not
// reach the programs. The closing nullptr is how the array's end is found, so new entries go
// before it. The fixed locale keeps the tools' messages, which first_line quotes in refusals, the
// same on every machine.
const char* const kEnvironment[] = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LC_ALL=C.UTF-8",
    // The package system asks no questions: nobody could answer them here.
    "DEBIAN_FRONTEND=noninteractive", nullptr};

std::string errno_text(int err) {
  return std::strerror(err);
}

// A read-only view of a whole file of root's own.
class Mapping {
 public:
  // Takes over a mapping that mmap already made. An empty file has no mapping, so it comes as
  // nullptr with size 0, and both bytes() and the destructor go by the size before they use the
  // pointer.
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != MAP_FAILED && size_ > 0) ::munmap(data_, size_);
  }
  std::span<const unsigned char> bytes() const {
    if (size_ == 0) return {};
    return {static_cast<const unsigned char*>(data_), size_};
  }

 private:
  void* data_;
  std::size_t size_;
};

// write may take fewer bytes than offered, so the loop moves on by what was taken: of 100 bytes
// with 60 written, data advances by 60 and 40 remain. An interrupted call is repeated with the
// same range. A size of 0 succeeds without a write. `path` serves only the message.
Checked<void> write_all(int fd, const unsigned char* data, std::size_t size,
                        const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(Status::io, "cannot write " + path + ": " + errno_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads the rest of an open file of root's own whole.
Checked<std::string> read_open_file(int fd, const std::string& path, std::uint64_t max_bytes,
                                    Status refusal) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(refusal, path + " is not a regular file");
  }
  // Checked before the string is allocated, so the limit also bounds the memory used. A file of
  // exactly max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return refuse(refusal, path + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 here means the file became shorter than fstat said, because the loop runs only
    // while bytes are still due. It is refused rather than returned with zero bytes at its end.
    if (n <= 0) return refuse(refusal, "cannot read " + path + ": " + errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// Reads a file the helper wrote itself whole.
Checked<std::string> read_own_file(const std::string& path, std::uint64_t max_bytes,
                                   Status refusal) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The descriptor
  // closes when `fd` goes out of scope, after read_open_file has returned its own string.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse(refusal, "cannot open " + path + ": " + errno_text(errno));
  return read_open_file(fd.get(), path, max_bytes, refusal);
}

// The -1 for a signal lies outside the range of exit statuses (0 to 255), so `status != 0` catches
// both kinds of failure and `status < 0` tells them apart. With Output::shown both strings stay
// empty, which is why apt_install can report only the status.
struct Finished {
  int status = -1;     // the exit status; -1 when the program ended by a signal
  std::string output;  // standard output, when captured
  std::string errors;  // standard error, when captured
};

enum class Output {
  shown,     // the helper's own standard output and error: the package manager's progress
  captured,  // read by the helper, which words any failure itself
};

// Runs `argv` (argv[0] an absolute path) and waits for it. Its standard input is /dev/null, and
// it inherits no descriptor of the helper's but the standard ones.
Checked<Finished> run_program(const std::vector<std::string>& argv, Output output) {
  // The pointers refer into the strings of `argv`, which must stay unchanged until posix_spawn
  // returns. The const_cast only meets the C signature, and the nullptr ends the list as exec
  // requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const bool capture = output == Output::captured;
  int out_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends from leaking into a program. If the first pipe2 fails, the
  // second is not tried. If the second fails, only the first pair is open, and that is what the
  // loop below closes. errno is saved first because close may change it.
  if (capture && (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(err_fds, O_CLOEXEC) != 0)) {
    const int err = errno;
    for (const int fd : {out_fds[0], out_fds[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return refuse(Status::io, "cannot make a pipe: " + errno_text(err));
  }
  // From here the descriptors close themselves on every return. Without capture all four hold -1.
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    // dup2 gives the program descriptors 1 and 2 without the close-on-exec flag, so they survive
    // exec. File actions run in the order they were added: these must come before the closefrom at
    // 3, which would otherwise close the pipe ends they copy from.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. The empty mask and the full default set
  // give the program ordinary signal handling whatever the helper was started with. Neither
  // setting has an effect without its flag in setflags.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(),
                               const_cast<char* const*>(kEnvironment));
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, hence `rc` in the message. No
  // child needs waiting for on this path.
  if (rc != 0) return refuse(Status::io, "cannot start " + argv[0] + ": " + errno_text(rc));

  Finished finished;
  // The helper's own write ends are closed first. While one stayed open, the reads below would
  // never see the end of the pipe and the loop would not finish.
  if (capture) {
    ::close(out_write.release());
    ::close(err_write.release());
    // Both at once: a program that fills one pipe while the other is read would wait for ever.
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* into[2] = {&finished.output, &finished.errors};
    int open_pipes = 2;
    char buffer[4096];
    while (open_pipes > 0) {
      // Blocks without a time limit until a pipe has data or is closed at the other end. A closed
      // pipe also sets revents, and the read that follows then returns 0.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
          // loop while the other is still read. The descriptor itself is closed later by its
          // UniqueFd.
          fds[i].fd = -1;
          --open_pipes;
        } else {
          into[i]->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  int status = 0;
  // Waiting comes after the pipes are drained. The other way round, a program with more output
  // than a pipe holds would block in write while the helper blocked here. The loop repeats only
  // for EINTR.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return refuse(Status::io, "lost " + argv[0] + ": " + errno_text(errno));
  }
  if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

// The first line a program wrote to its standard error, to say why it failed.
std::string first_line(const std::string& text) {
  // Without a newline, find gives npos and substr returns the whole text. Empty text gives an
  // empty string, which package_fields tests before it adds brackets to its message.
  return text.substr(0, text.find('\n'));
}

// A newline ends a line and does not start another, so "korvaset\n1.2\n" gives exactly two
// entries, as the size checks in package_fields and installed_version expect. Empty lines in the
// middle are kept: "a\n\nb" gives three. A last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// The umask comes first so that it holds for whatever the process creates afterwards. It cuts
// group and other bits from requested modes, so code here that needs wider ones sets them with
// chmod after creation.
Checked<void> settle_process() {
  ::umask(077);
  if (::geteuid() != 0) {
    return refuse(Status::not_root,
                  "needs root's rights: the program runs it through pkexec, which asks for them");
  }
  if (::chdir("/") != 0) return refuse(Status::io, "cannot enter /: " + errno_text(errno));
  return {};
}

Checked<PrivateFolder> PrivateFolder::create() {
  // mkdtemp writes the chosen name over the X characters, so it needs this modifiable copy of the
  // template. Afterwards `path` holds the real folder name.
  std::string path = kFolderTemplate;
  if (::mkdtemp(path.data()) == nullptr) {
    return refuse(Status::io, "cannot make a folder in /tmp: " + errno_text(errno));
  }
  return PrivateFolder(std::move(path));
}

// Leaves the source with an empty path, which its destructor takes to mean nothing to remove.
// Otherwise the temporary inside create() would delete the folder just as it was handed to the
// caller.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

// remove_all removes symbolic links themselves and does not follow them, which matters because
// keep_installed puts links into this tree. Errors go into `ec` and are dropped, since a
// destructor has nobody to report them to.
PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Checked<void> copy_caller_file(const CallerFile& file, const std::string& destination) {
  const std::string what(file.what);
  // O_NONBLOCK: a FIFO put there must not hold the helper before fstat refuses it.
  UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    const int err = errno;
    // With O_NOFOLLOW, open reports a link in the last component as ELOOP, so that case gets a
    // message of its own. errno was saved above because building the message strings may change
    // it.
    if (err == ELOOP) {
      return refuse(file.refusal, "the " + what + " is a symbolic link, not a file: " + file.path);
    }
    if (err == ENOENT || err == ENOTDIR) {
      return refuse(file.refusal, "no such " + what + " file: " + file.path);
    }
    return refuse(file.refusal,
                  "cannot open the " + what + " " + file.path + ": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(file.refusal, "the " + what + " is not a regular file: " + file.path);
  }
  // O_EXCL demands that the destination does not exist yet, so each copy needs a fresh name in the
  // folder. A copy broken off by an error stays there until the PrivateFolder is removed.
  UniqueFd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return refuse(Status::io, "cannot create " + destination + ": " + errno_text(errno));

  // Counted while copying, not taken from fstat: the file may grow while it is read.
  std::uint64_t copied = 0;
  std::vector<unsigned char> buffer(kCopyChunkBytes);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(file.refusal,
                    "cannot read the " + what + " " + file.path + ": " + errno_text(errno));
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The test comes before the write, so no more than max_bytes reach the destination. With a
    // limit of 100, a file of 100 bytes passes and one of 101 is refused.
    if (copied > file.max_bytes) {
      return refuse(file.refusal, "the " + what + " is larger than " +
                                      std::to_string(file.max_bytes) + " bytes: " + file.path);
    }
    if (auto w = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), destination);
        !w) {
      return w;
    }
  }
  // Closed by hand because close can report a write error that came late, and the destructor would
  // lose it. release() gives up ownership first, so the descriptor is not closed a second time.
  if (::close(out.release()) != 0) {
    return refuse(Status::io, "cannot write " + destination + ": " + errno_text(errno));
  }
  return {};
}

Checked<updater::PublicKey> read_trusted_key() {
  const std::string path(kTrustedKeyPath);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return refuse(Status::no_trusted_key, "no trusted key: cannot open " + path + ": " +
                                              errno_text(errno) +
                                              " (is the korvaset package installed?)");
  }
  struct stat st {};
  // The checks and the read use the same descriptor, so they concern the same file even if the
  // path is replaced in between. Mode 0644 passes; 0664 is refused for its group write bit.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(Status::no_trusted_key,
                  "no trusted key: " + path + " is not a regular file that only root may change");
  }
  auto text = read_open_file(fd.get(), path, kMaxKeyBytes, Status::no_trusted_key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto key = updater::parse_public_key_file(*text);
  if (!key) {
    return refuse(
        Status::no_trusted_key,
        "no trusted key: " + path + " is not a minisign public key: " + key.error().message);
  }
  return *key;
}

Checked<updater::Signature> verify_copy(const std::string& package_copy,
                                        const std::string& signature_copy,
                                        const updater::PublicKey& key) {
  auto text = read_own_file(signature_copy, kMaxSignatureBytes, Status::io);
  if (!text) return std::unexpected(std::move(text.error()));
  auto signature = updater::parse_signature_file(*text);
  if (!signature) {
    return refuse(Status::no_signature, "the signature beside the package is not minisign's: " +
                                            signature.error().message);
  }
  // Compared before the package is mapped, so a package signed under another key gets a message
  // naming both keys instead of a general mismatch.
  if (signature->key_id != key.key_id) {
    return refuse(Status::other_key, "the package is signed with key " +
                                         updater::key_id_text(signature->key_id) +
                                         ", not with the key Korvaset trusts (" +
                                         updater::key_id_text(key.key_id) + ")");
  }
  if (!updater::crypto_ready()) return refuse(Status::io, "the signature library cannot start");

  UniqueFd fd(::open(package_copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return refuse(Status::io, "cannot open " + package_copy + ": " + errno_text(errno));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty package skips it and reaches verify as an empty span.
  // The mapping stays valid independently of the descriptor and is released when `mapping` goes
  // out of scope.
  void* data = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) {
    return refuse(Status::io, "cannot map " + package_copy + ": " + errno_text(errno));
  }
  const Mapping mapping(data, size);
  if (auto verified = updater::verify(key, *signature, mapping.bytes()); !verified) {
    // minisign signs twice: the package, and then that signature together with the trusted
    // comment. A failure of the second kind alone points to the comment, so the two get different
    // messages.
    const bool comment =
        verified.error().kind == updater::UpdateErrorKind::global_signature_invalid;
    return refuse(Status::bad_signature,
                  comment ? "the signature's trusted comment was changed after signing"
                          : "the package does not match its signature: it was changed after "
                            "signing, or the signature is another package's");
  }
  return *signature;
}

Checked<PackageFields> package_fields(const std::string& package_copy) {
  // The doubled backslash passes a literal \n to dpkg-deb, which expands it itself. "--" ends the
  // options, so the path after it cannot be read as one.
  auto r = run_program(
      {kDpkgDeb, "--show", "--showformat=${Package}\\n${Version}\\n", "--", package_copy},
      Output::captured);
  if (!r) return std::unexpected(std::move(r.error()));
  const auto lines = lines_of(r->output);
  // Exactly two non-empty lines are required. A package without a version would print an empty
  // second line and is refused along with files that cannot be read.
  if (r->status != 0 || lines.size() != 2 || lines[0].empty() || lines[1].empty()) {
    const std::string why = first_line(r->errors);
    return refuse(Status::not_korvaset, "not a Debian package that dpkg-deb can read" +
                                            (why.empty() ? "" : " (" + why + ")"));
  }
  return PackageFields{lines[0], lines[1]};
}

// States other than the two refused below still give a version, half-configured for example.
// put_back_kept relies on this and asks installed_whole separately before it decides that nothing
// is left to do.
Checked<std::string> installed_version() {
  auto r = run_program({kDpkgQuery, "--show", "--showformat=${db:Status-Status}\\n${Version}\\n",
                        "--", std::string(kPackageName)},
                       Output::captured);
  if (!r) return std::unexpected(std::move(r.error()));
  const auto lines = lines_of(r->output);
  // dpkg-query ends with status 1 for a package it has never heard of.
  if (r->status != 0 || lines.size() != 2 || lines[1].empty() || lines[0] == "not-installed" ||
      lines[0] == "config-files") {
    return refuse(Status::not_installed,
                  "no installed korvaset package to update (install it with apt first)");
  }
  return lines[1];
}

Checked<bool> installed_whole() {
  auto r = run_program({kDpkgQuery, "--show", "--showformat=${db:Status-Status}\\n", "--",
                        std::string(kPackageName)},
                       Output::captured);
  if (!r) return std::unexpected(std::move(r.error()));
  // A package dpkg does not know makes dpkg-query fail, and the answer is then false, not an
  // error. The error path above is only for a program that could not be run.
  return r->status == 0 && first_line(r->output) == "installed";
}

Checked<std::string> kept_version() {
  const std::string kept = std::string(kKeptFolder) + "/" + std::string(kKeptPackageName);
  struct stat st {};
  if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    return refuse(Status::nothing_kept, "nothing kept (" + kept + ")");
  }
  // The reason package_fields failed is dropped: an unreadable file, a different package and a
  // dpkg-deb that could not start all come back as nothing_kept.
  auto fields = package_fields(kept);
  if (!fields || fields->package != kPackageName) {
    return refuse(Status::nothing_kept, "the kept package is not korvaset's");
  }
  return fields->version;
}

Checked<bool> compare_versions(const std::string& a, std::string_view relation,
                               const std::string& b) {
  auto r =
      run_program({kDpkg, "--compare-versions", a, std::string(relation), b}, Output::captured);
  if (!r) return std::unexpected(std::move(r.error()));
  // dpkg answers through its exit status: 0 when the relation holds, 1 when it does not. For "1.2"
  // lt "1.10" it is 0, since digit runs compare as numbers. Other values, and the -1 of a signal,
  // are errors and must not pass for false.
  if (r->status == 0) return true;
  if (r->status == 1) return false;
  return refuse(Status::io, "dpkg cannot compare the versions '" + a + "' and '" + b +
                                "': " + first_line(r->errors));
}

Checked<void> apt_install(const std::string& package_copy) {
  // An update never takes other software away (--no-remove) and brings only what the new version
  // needs, nothing it merely recommends. The lock time-out waits out an automatic upgrade that
  // is running.
  auto r = run_program({kAptGet, "install", "--yes", "--no-remove", "--no-install-recommends", "-o",
                        "DPkg::Lock::Timeout=120", "-o", "Dpkg::Use-Pty=0", "--", package_copy},
                       Output::shown);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status != 0) {
    return refuse(Status::package_manager,
                  r->status < 0 ? "apt-get ended by a signal"
                                : "apt-get failed with exit status " + std::to_string(r->status));
  }
  return {};
}

Checked<void> apt_downgrade(const std::string& package_copy) {
  auto r = run_program(
      {kAptGet, "install", "--yes", "--allow-downgrades", "--no-remove", "--no-install-recommends",
       "-o", "DPkg::Lock::Timeout=120", "-o", "Dpkg::Use-Pty=0", "--", package_copy},
      Output::shown);
  if (!r) return std::unexpected(std::move(r.error()));
  // The fallback below runs after any apt-get failure, not only an interrupted dpkg. Its result
  // then decides: if dpkg succeeds, the earlier failure is not reported.
  if (r->status == 0) return {};
  // apt-get will not touch anything after a dpkg that was ended half way ("dpkg was
  // interrupted"); dpkg itself takes its journal up and installs the kept package, whose
  // dependencies are what the old version had, still installed (an update removes nothing).
  auto d = run_program({kDpkg, "--install", "--", package_copy}, Output::shown);
  if (!d) return std::unexpected(std::move(d.error()));
  if (d->status != 0) {
    return refuse(Status::package_manager, d->status < 0
                                               ? "dpkg ended by a signal"
                                               : "apt-get and dpkg failed (dpkg exit status " +
                                                     std::to_string(d->status) + ")");
  }
  return {};
}

namespace {

constexpr std::string_view kMaintainerScripts[] = {"preinst", "postinst", "prerm", "postrm"};

// `path` is a folder of root's that nobody else may change (and, with `private_to_root`, that
// nobody else may enter), made with `mode` when it is missing.
Checked<void> root_folder(const std::string& path, mode_t mode, bool private_to_root) {
  // mkdir makes a single level, so a parent has to be made first. EEXIST is accepted because the
  // lstat that follows judges new and existing folders alike. Mode 0755 passes with mask 022 (0755
  // & 022 = 0) but not with 077 (0755 & 077 = 055).
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return refuse(Status::cannot_keep, "cannot make " + path + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (private_to_root ? 077 : 022)) != 0) {
    return refuse(Status::cannot_keep, path + " is not a folder of root's alone");
  }
  return {};
}

// The control fields dpkg keeps for an installed package, without the ones that describe the
// installation rather than the package (Status, Conffiles with its lines).
std::string control_of_installed(const std::string& status_text) {
  std::string out;
  bool skipping = false;
  for (const std::string& line : lines_of(status_text)) {
    if (line.empty()) continue;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation) {
      skipping = line.starts_with("Status:") || line.starts_with("Conffiles:") ||
                 line.starts_with("Config-Version:");
    }
    if (!skipping) out += line + "\n";
  }
  return out;
}

// The 0644 given to open is cut by the umask, to 0600 under 077, so fchmod sets it again on the
// descriptor. O_EXCL makes an existing file an error. A failure of write_all is given the status
// cannot_keep with its message unchanged.
Checked<void> write_text_file(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return refuse(Status::cannot_keep, "cannot create " + path + ": " + errno_text(errno));
  if (auto w = write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         path);
      !w) {
    return refuse(Status::cannot_keep, w.error().message);
  }
  ::fchmod(fd.get(), 0644);
  return {};
}

Checked<void> copy_installed(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return refuse(Status::cannot_keep, "cannot copy " + from + ": " + ec.message());
  return {};
}

}  // namespace

// Works in stages: check the target folder, ask dpkg what is installed, copy those files into a
// tree, add the DEBIAN control folder, set the modes, build, and rename into place. Until the
// rename a failure leaves the package kept earlier as it was. `work` must outlive the call, since
// dpkg-deb reads the tree from it.
Checked<void> keep_installed(const PrivateFolder& work) {
  const std::string kept_folder(kKeptFolder);
  const std::string parent = std::filesystem::path(kept_folder).parent_path().string();
  if (auto made = root_folder(parent, 0755, false); !made) return made;
  if (auto made = root_folder(kept_folder, 0700, true); !made) return made;

  const std::string package(kPackageName);
  auto listed = run_program({kDpkgQuery, "--listfiles", "--", package}, Output::captured);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto status = run_program({kDpkgQuery, "--status", "--", package}, Output::captured);
  if (!status) return std::unexpected(std::move(status.error()));
  if (listed->status != 0 || status->status != 0) {
    return refuse(Status::cannot_keep, "dpkg knows no installed " + package);
  }
  // Only a whole installation is kept: a half done one must never take the place of the
  // version that was kept before it.
  auto whole = installed_whole();
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (!*whole) return refuse(Status::cannot_keep, "the installed " + package + " is half done");

  const std::string tree = work.file("kept-tree");
  std::error_code ec;
  // Folders are collected with their intended modes and changed together at the end. The DEBIAN
  // folder needs 0755 because dpkg-deb refuses to build from a control folder with narrower
  // permissions.
  std::vector<std::pair<std::string, mode_t>> folders = {{tree, 0755}, {tree + "/DEBIAN", 0755}};
  std::filesystem::create_directories(tree + "/DEBIAN", ec);
  for (const std::string& path : lines_of(listed->output)) {
    // Lines that are not absolute paths are passed over, and "/." stands for the root, which in
    // the copy is `tree` itself.
    if (!path.starts_with('/') || path == "/.") continue;
    struct stat st {};
    // lstat describes a link and not what it points to, so a link is rebuilt as a link further
    // down. `path` begins with a slash, so tree + path needs no separator.
    if (::lstat(path.c_str(), &st) != 0) {
      return refuse(Status::cannot_keep, "an installed file is missing: " + path);
    }
    const std::string target = tree + path;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::create_directories(target, ec);
      // The mask 07777 keeps the permission bits with setuid, setgid and sticky, and strips the
      // file type that st_mode also carries.
      folders.emplace_back(target, st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code link_ec;
      // The link's text is copied as it stands, relative or absolute, so the rebuilt package holds
      // the same link and not one into the temporary tree.
      const auto link = std::filesystem::read_symlink(path, link_ec);
      if (link_ec) return refuse(Status::cannot_keep, "cannot read the link " + path);
      std::filesystem::create_symlink(link, target, link_ec);
      if (link_ec) return refuse(Status::cannot_keep, "cannot copy the link " + path);
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_installed(path, target); !copied) return copied;
      ::chmod(target.c_str(), st.st_mode & 07777);
    } else {
      return refuse(Status::cannot_keep, "an installed file is no file: " + path);
    }
  }
  if (auto w = write_text_file(tree + "/DEBIAN/control", control_of_installed(status->output));
      !w) {
    return w;
  }
  // The control files dpkg keeps for it (maintainer scripts, md5sums), asked through dpkg-query,
  // which knows where its database is.
  auto control_files = run_program({kDpkgQuery, "--control-list", "--", package}, Output::captured);
  if (!control_files) return std::unexpected(std::move(control_files.error()));
  for (const std::string& name : lines_of(control_files->output)) {
    // Maintainer scripts must be executable or dpkg-deb refuses the package, so they get 0755
    // below, and md5sums gets 0644.
    const bool script = std::find(std::begin(kMaintainerScripts), std::end(kMaintainerScripts),
                                  name) != std::end(kMaintainerScripts);
    if (!script && name != "md5sums") continue;
    auto shown = run_program({kDpkgQuery, "--control-show", "--", package, name}, Output::captured);
    if (!shown) return std::unexpected(std::move(shown.error()));
    if (shown->status != 0) {
      return refuse(Status::cannot_keep, "dpkg-query cannot show the " + name + " of " + package);
    }
    const std::string to = tree + "/DEBIAN/" + name;
    if (auto w = write_text_file(to, shown->output); !w) return w;
    ::chmod(to.c_str(), script ? 0755 : 0644);
  }
  // The umask made every folder root's alone; the package's own modes are what it installs.
  for (const auto& [folder, mode] : folders) ::chmod(folder.c_str(), mode);

  // Written beside the kept one and renamed over it: the old one stays whole until the new one is.
  const std::string kept = kept_folder + "/" + std::string(kKeptPackageName);
  // In the same folder as the kept package, so the rename stays within one file system and
  // replaces the old file in a single step. A leftover of this name from a run that was cut short
  // is removed first.
  const std::string fresh = kept_folder + "/." + std::string(kKeptPackageName) + ".new";
  ::unlink(fresh.c_str());
  auto built =
      run_program({kDpkgDeb, "--root-owner-group", "--build", tree, fresh}, Output::captured);
  if (!built) return std::unexpected(std::move(built.error()));
  if (built->status != 0) {
    ::unlink(fresh.c_str());
    return refuse(Status::cannot_keep,
                  "dpkg-deb cannot rebuild the installed package: " + first_line(built->errors));
  }
  if (::rename(fresh.c_str(), kept.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    return refuse(Status::cannot_keep, "cannot keep " + kept + ": " + errno_text(err));
  }
  return {};
}

}  // namespace korvaset::install_update
