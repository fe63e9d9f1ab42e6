// Test helper: loopback HTTPS servers and CONNECT proxies (tests/support/https_server.py) run as
// child processes, and CA and leaf certificates made with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace korvaset::test_support {

namespace fs = std::filesystem;

// The loopback servers' certificates come from a CA made for the run, which only a test build
// trusts (it reads KORVASET_TEST_CA_FILE at run time); other builds skip the tests that need it.
#ifdef KORVASET_TEST_BUILD
inline constexpr bool kTrustsTheRunsCa = true;
#else
inline constexpr bool kTrustsTheRunsCa = false;
#endif
inline constexpr const char* kNeedsTestBuild =
    "needs a test build (KORVASET_TEST_BUILD=ON): only it trusts the run's test CA";

// Beside the test data, whose absolute path the build gives: __FILE__ may be relative (ccache
// rewrites paths below its base folder), and tests run in folders of their own.
inline const fs::path kServerScript =
    fs::path(KORVASET_TESTDATA).parent_path() / "support" / "https_server.py";

// Runs a program to its end with its output discarded; true when it exited with 0.
inline bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A server script process; stopped (and reaped) when this goes away.
class ServerProcess {
 public:
  // Starts the script; ready() then waits for it to listen. Starting several before waiting
  // lets them boot side by side.
  static std::unique_ptr<ServerProcess> spawn(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", kServerScript.string()});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    auto p = std::unique_ptr<ServerProcess>(new ServerProcess);
    const int rc = posix_spawn(&p->pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    p->out_ = fds[0];
    if (rc != 0) {
      p->pid_ = -1;
      return nullptr;
    }
    return p;
  }

  // The script prints "PORT <n>" once it accepts connections. The wait is only a guard against
  // a script that never starts.
  bool ready() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return false;
      char buf[64];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT ")) return false;
    port_ = std::stoi(line.substr(5));
    return true;
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  int port() const { return port_; }

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on (it was free a moment ago).
inline int closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A CA and leaf certificates signed by it, made with the openssl command.
inline bool make_ca(const fs::path& dir, const std::string& name) {
  return run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-days",
              "2",
              "-keyout",
              (dir / (name + ".key")).string(),
              "-out",
              (dir / (name + ".pem")).string(),
              "-subj",
              "/CN=" + name,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

inline bool make_leaf(const fs::path& dir, const std::string& ca, const std::string& name,
                      const std::string& san) {
  const fs::path ext = dir / (name + ".ext");
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName="
                     << san << "\n";
  return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
              (dir / (name + ".csr")).string(), "-subj", "/CN=" + name}) &&
         run({"openssl", "x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA",
              (dir / (ca + ".pem")).string(), "-CAkey", (dir / (ca + ".key")).string(),
              "-CAcreateserial", "-days", "2", "-out", (dir / (name + ".pem")).string(), "-extfile",
              ext.string()});
}

}  // namespace korvaset::test_support
