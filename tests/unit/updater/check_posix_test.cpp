// The update check and its libsoup client against real loopback HTTPS servers (Python, a CA made
// per run with openssl), and the updater facility's set-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/no_windows_platform.hpp"
#include "framework/app.hpp"
#include "loopback_posix.hpp"
#include "updater/check.hpp"
#include "updater/facility.hpp"
#include "updater/http_client.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::closed_port;
using test_support::make_ca;
using test_support::make_leaf;
using test_support::ServerProcess;

// The two platform keys carry different addresses and signatures, so a test can tell from the
// result which key was chosen: k.deb for a deb target, k.zip for the key without an installer
// kind.
std::string manifest(std::string_view version) {
  return json{{"version", version},
              {"notes", "loopback"},
              {"platforms",
               {{"linux-x86_64-deb", {{"url", "https://dl.test/k.deb"}, {"signature", "SIG-DEB"}}},
                {"linux-x86_64", {{"url", "https://dl.test/k.zip"}, {"signature", "SIG"}}}}}}
      .dump();
}

// Describes a large body by its parts, so that 50 MB need not be written into the routes file.
// `head` opens a JSON string and `tail` closes it. Unless `sized` is set, the answer is sent
// without a length, and the limit has to be noticed while reading.
json fill(std::size_t count, bool sized) {
  json r = {
      {"fill", {{"head", R"({"version":"0.2.0","notes":")"}, {"count", count}, {"tail", R"("})"}}}};
  if (!sized) r["no_length"] = true;
  return r;
}

// The log holds one JSON object per line. Blank lines count towards `skip` just as they do in
// count_lines, so a mark taken there skips the same lines here. A log that does not exist yet
// reads as empty.
std::vector<json> read_log(const fs::path& path, std::size_t skip) {
  std::ifstream in(path);
  std::vector<json> out;
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i >= skip && !line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::size_t count_lines(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// Both spellings are listed because programs differ in which they read; a single one left set
// could send loopback traffic elsewhere.
constexpr const char* kProxyVariables[] = {"http_proxy",  "https_proxy", "all_proxy", "no_proxy",
                                           "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY",  "HTTP_PROXY"};

// Starts the servers once for the whole suite and gives a test a clean environment to use them in.
// The servers and their folder are static and shared, and their logs keep growing, so the line
// counts taken by mark_logs() separate one test's requests from those before. SetUp removes proxy
// settings and points the client at this run's CA; TearDown puts back what was there.
class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A build that cannot be told to trust the CA starts nothing here; SetUp then skips its tests.
    if (!test_support::kTrustsTheRunsCa) return;
    std::string templ = (fs::temp_directory_path() / "korvaset-check-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // The proxy comes first because its port is written into one of the routes below, so it has to
    // be ready before they are built.
    proxy_ = ServerProcess::spawn({"--proxy", "--log", (dir_ / "proxy.jsonl").string()});
    ASSERT_TRUE(make_ca(dir_, "ca") && make_ca(dir_, "other-ca"));
    // Each certificate differs from a good one in a single respect: "stranger" has the right
    // address but another CA, "misnamed" the right CA but another name.
    ASSERT_TRUE(make_leaf(dir_, "ca", "server", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(make_leaf(dir_, "other-ca", "stranger", "IP:127.0.0.1"));
    ASSERT_TRUE(make_leaf(dir_, "ca", "misnamed", "DNS:other.korvaset.test"));
    ASSERT_TRUE(proxy_ && proxy_->ready());

    // About 20 KB of balanced brackets: well-formed JSON, far smaller than the oversized bodies,
    // so what has to stop it is its nesting.
    const std::string deep =
        R"({"version":"0.2.0","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    const json routes = {
        {"/204", {{"status", 204}}},
        {"/404", {{"status", 404}, {"body", "not here"}}},
        {"/500", {{"status", 500}, {"body", "broken"}}},
        {"/m/newer", {{"body", manifest("0.2.0")}}},
        {"/m/equal", {{"body", manifest("0.1.0")}}},
        {"/m/build", {{"body", manifest("0.1.0+1")}}},
        {"/m/rc", {{"body", manifest("0.1.0-rc.1")}}},
        {"/invalid", {{"body", R"({"version":"V0.2.0"})"}}},
        {"/notjson", {{"body", "<html><body>Bakım</body></html>"}}},
        {"/redirect", {{"status", 302}, {"headers", {{"Location", "/m/newer"}}}}},
        {"/redirect-loop", {{"status", 302}, {"headers", {{"Location", "/redirect-loop"}}}}},
        // Plain HTTP to the proxy answers 501: a real answer, reachable only over http.
        {"/redirect-http",
         {{"status", 301},
          {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/"}}}}},
        {"/big", fill(50'000'000, true)},
        {"/big-unsized", fill(50'000'000, false)},
        {"/big404", {{"status", 404}, {"fill", {{"count", 50'000'000}}}}},
        {"/deep", {{"body", deep}}},
        {"/hang", {{"hang", true}}},
        {"/stall", {{"stall", true}, {"length", 5000}}},
        // A byte at a time, four a second: moving, but not enough to count.
        {"/trickle", {{"trickle", {{"bytes", 1}, {"every", 0.25}, {"count", 400}}}}},
        // 8 KiB a second for two seconds: slow, but well above the floor of a limit of 1 s.
        {"/slow", {{"trickle", {{"bytes", 2048}, {"every", 0.25}, {"count", 16384}}}}},
        {"/redirect-stalled-body",
         {{"stall", true},
          {"status", 302},
          {"length", 1000},
          {"headers", {{"Location", "/m/newer"}}}}},
        {"/u/linux/x86_64/1.0.0%2Babc", {{"status", 204}}},
        {"/headers",
         {{"body", "hello"},
          {"headers", {{"X-Korvaset-Test", "bir iki"}, {"Content-Type", "text/plain"}}}}},
    };
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a server is told to read it.
    std::ofstream(dir_ / "routes.json") << routes.dump();
    // The three servers answer the same routes and differ only in certificate and log, so a
    // different outcome comes from the certificate.
    auto serve = [](const std::string& cert, const std::string& log) {
      return ServerProcess::spawn(
          {"--cert", (dir_ / (cert + ".pem")).string(), "--key", (dir_ / (cert + ".key")).string(),
           "--routes", (dir_ / "routes.json").string(), "--log", (dir_ / log).string()});
    };
    server_ = serve("server", "server.jsonl");
    stranger_ = serve("stranger", "stranger.jsonl");
    misnamed_ = serve("misnamed", "misnamed.jsonl");
    // All three are spawned before the first wait, so their start-up times overlap. The pointers
    // are checked before ready() is called through them.
    ASSERT_TRUE(server_ && stranger_ && misnamed_);
    ASSERT_TRUE(server_->ready() && stranger_->ready() && misnamed_->ready());
  }

  static void TearDownTestSuite() {
    // The servers go before the folder they log to. An empty `dir_` means that set-up did not get
    // as far as creating one.
    server_.reset();
    stranger_.reset();
    misnamed_.reset();
    proxy_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!test_support::kTrustsTheRunsCa) GTEST_SKIP() << test_support::kNeedsTestBuild;
    // An assertion that fails in SetUpTestSuite does not keep the tests from running, so a failed
    // start is caught here.
    ASSERT_TRUE(server_) << "the loopback servers did not start";
    // The environment of whoever runs the tests must not route loopback through a proxy.
    for (const char* name : kProxyVariables) {
      // An unset variable is not recorded, so TearDown can tell "was not set" from "was empty".
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
      unsetenv(name);
    }
    if (const char* v = std::getenv("KORVASET_TEST_CA_FILE"))
      saved_env_["KORVASET_TEST_CA_FILE"] = v;
    setenv("KORVASET_TEST_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
    mark_logs();
  }

  // Later calls of server_requests() and proxy_requests() see only what comes after this.
  void mark_logs() {
    // The marks are line counts, so the servers can keep their logs open and nothing has to be
    // truncated.
    server_log_start_ = count_lines(dir_ / "server.jsonl");
    proxy_log_start_ = count_lines(dir_ / "proxy.jsonl");
  }

  void TearDown() override {
    // A skipped SetUp returned before saving anything; carrying on would delete the caller's proxy
    // variables with nothing to restore them from.
    if (IsSkipped()) return;
    // Everything is cleared first, including what the test itself set, and then the saved values
    // go back.
    for (const char* name : kProxyVariables) unsetenv(name);
    unsetenv("KORVASET_TEST_CA_FILE");
    for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
  }

  static std::string at(const ServerProcess& s, std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
  }
  // A port on which nothing listens, so connecting fails at once and no waiting is involved.
  static std::string refused() {
    return "https://127.0.0.1:" + std::to_string(closed_port()) + "/m";
  }

  // The target is fixed to a deb build instead of being asked from native_target(), so the results
  // do not depend on how the test program was built. With 0.1.0 as the current version, the 0.2.0
  // of "/m/newer" is an update.
  static CheckContext context(const std::vector<std::string>& endpoints,
                              std::string_view current = "0.1.0") {
    CheckContext c;
    c.current_version = *base::parse_version(current);
    c.app_name = "Korvaset";
    c.target = {"linux", "x86_64", InstallerKind::deb};
    for (const auto& e : endpoints) c.settings.endpoints.push_back(*base::parse_url(e));
    return c;
  }

  std::vector<json> server_requests() const {
    return read_log(dir_ / "server.jsonl", server_log_start_);
  }
  std::vector<json> proxy_requests() const {
    return read_log(dir_ / "proxy.jsonl", proxy_log_start_);
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<ServerProcess> server_, stranger_, misnamed_, proxy_;
  std::map<std::string, std::string> saved_env_;
  std::size_t server_log_start_ = 0;
  std::size_t proxy_log_start_ = 0;
};

enum class Want { update, none, error };

// `kind` is read for errors and `version` for updates alone, so a table can leave the other one
// empty.
struct Expect {
  Want want;
  UpdateErrorKind kind = UpdateErrorKind::io;  // Want::error
  const char* version = "";                    // Want::update
};

// A failed ASSERT in here returns from this function and not from the test that called it, so the
// loops over cases carry on and still reach their own clean-up.
void expect_outcome(const UpdateResult<CheckOutcome>& r, const Expect& e) {
  switch (e.want) {
    case Want::update:
      ASSERT_TRUE(r) << to_string(r.error().kind) << ": " << r.error().message;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->version, e.version);
      break;
    case Want::none:
      ASSERT_TRUE(r) << to_string(r.error().kind) << ": " << r.error().message;
      // gtest evaluates the message only when the expectation fails, which is when there is a
      // version to print.
      EXPECT_FALSE(r->has_value()) << (*r)->version;
      break;
    case Want::error:
      ASSERT_FALSE(r) << "no error";
      EXPECT_EQ(r.error().kind, e.kind) << r.error().message;
      break;
  }
}

TEST_F(Loopback, EndpointAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;  // paths on the server, or "refused"
    Expect expect;
    std::vector<std::string> asked;  // request targets the server saw, in order
  };
  // A refused connection, a 500 or an invalid manifest leads on to the next endpoint; a 204, a
  // body that is not JSON and one that is too large end the check there. When no endpoint
  // succeeds, a transport or manifest error is reported in preference to a later bad status.
  const std::vector<Case> cases = {
      {"204 on the first endpoint", {"/204", "/m/newer"}, {Want::none}, {"/204"}},
      {"404 on the only endpoint", {"/404"}, {Want::error, UpdateErrorKind::no_release}, {"/404"}},
      {"refused, then a manifest",
       {"refused", "/m/newer"},
       {Want::update, {}, "0.2.0"},
       {"/m/newer"}},
      {"refused, then 500",
       {"refused", "/500"},
       {Want::error, UpdateErrorKind::transport},
       {"/500"}},
      {"invalid, then 404",
       {"/invalid", "/404"},
       {Want::error, UpdateErrorKind::invalid_manifest},
       {"/invalid", "/404"}},
      {"redirect followed", {"/redirect"}, {Want::update, {}, "0.2.0"}, {"/redirect", "/m/newer"}},
      // The hop's body never comes; it is not waited for.
      {"redirect with a stalled body",
       {"/redirect-stalled-body"},
       {Want::update, {}, "0.2.0"},
       {"/redirect-stalled-body", "/m/newer"}},
      {"redirect loop", {"/redirect-loop", "/m/newer"}, {Want::update, {}, "0.2.0"}, {}},
      {"redirect off https",
       {"/redirect-http"},
       {Want::error, UpdateErrorKind::transport},
       {"/redirect-http"}},
      {"not JSON fails at once",
       {"/notjson", "/m/newer"},
       {Want::error, UpdateErrorKind::not_json},
       {"/notjson"}},
      {"equal version", {"/m/equal"}, {Want::none}, {"/m/equal"}},
      {"0.1.0+1 is newer", {"/m/build"}, {Want::update, {}, "0.1.0+1"}, {"/m/build"}},
      {"0.1.0-rc.1 is not", {"/m/rc"}, {Want::none}, {"/m/rc"}},
      {"50 MB with a length",
       {"/big", "/m/newer"},
       {Want::error, UpdateErrorKind::body_too_large},
       {"/big"}},
      {"50 MB without a length",
       {"/big-unsized"},
       {Want::error, UpdateErrorKind::body_too_large},
       {"/big-unsized"}},
      {"10,000 levels deep",
       {"/deep", "/m/newer"},
       {Want::error, UpdateErrorKind::not_json},
       {"/deep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark is moved for each case; otherwise `asked` would include the requests of the cases
    // before.
    mark_logs();
    std::vector<std::string> urls;
    // The word "refused" is turned into an address just before use, because the closed port is
    // picked at run time.
    for (const auto& e : c.endpoints) urls.push_back(e == "refused" ? refused() : at(*server_, e));
    auto r = check_for_update(context(urls), native_check_platform());
    expect_outcome(r, c.expect);
    // An empty list means the requests are not compared. The redirect loop uses it, as the number
    // of hops before giving up is not part of what this test fixes.
    if (!c.asked.empty()) {
      std::vector<std::string> asked;
      for (const auto& req : server_requests()) asked.push_back(req["target"]);
      EXPECT_EQ(asked, c.asked);
    }
  }
}

TEST_F(Loopback, DescriptionOfAnUpdate) {
  auto r = check_for_update(context({at(*server_, "/m/newer")}), native_check_platform());
  ASSERT_TRUE(r && r->has_value());
  // Two layers are taken off: the result, which could have held an error, and the optional, which
  // is empty when there is no update.
  const UpdateDescription& d = **r;
  EXPECT_EQ(d.download_url.href(), "https://dl.test/k.deb");
  EXPECT_EQ(d.signature, "SIG-DEB");
  EXPECT_EQ(d.notes, "loopback");
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(d.raw_manifest, json::parse(manifest("0.2.0")));
}

TEST_F(Loopback, PlaceholdersAcceptAndUserAgentReachTheServer) {
  // The version contains a plus sign, which a server may read as a space in a query. It has to
  // arrive as %2B in both the path and the query, and the 204 route is listed under the encoded
  // path.
  const std::string endpoint =
      at(*server_,
         "/u/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}&k={{bundle_type}}");
  auto r = check_for_update(context({endpoint}, "1.0.0+abc"), native_check_platform());
  expect_outcome(r, {Want::none});
  const auto requests = server_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/u/linux/x86_64/1.0.0%2Babc?v=1.0.0%2Babc&k=deb");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "korvaset-updater/0.1.0");
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0]["headers"].items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  // Nothing else but the client's own Connection: no compressed answer asked for, no cookies,
  // no language.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "connection", "host", "user-agent"}));
}

TEST_F(Loopback, ConfiguredHeadersAreSent) {
  CheckContext c = context({at(*server_, "/204")});
  // The configured Accept has to take the place of the default application/json, while X-Kanal is
  // simply added.
  c.headers = {{"Accept", "application/vnd.korvaset+json"}, {"X-Kanal", "kararli"}};
  expect_outcome(check_for_update(c, native_check_platform()), {Want::none});
  const auto requests = server_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/vnd.korvaset+json");
  EXPECT_EQ(requests[0]["headers"]["x-kanal"], "kararli");
}

TEST_F(Loopback, RedirectOffHttpsOnlyWhenInsecureTransportIsAllowed) {
  CheckContext c = context({at(*server_, "/redirect-http")});
  // The same route without this setting is a transport error in EndpointAnswers, because there the
  // hop to plain HTTP is refused. Here the different error kind is what shows that the redirect
  // was followed.
  c.settings.dangerous_insecure_transport_protocol = true;
  // Followed to the plain-HTTP answer (501), which is just a non-2xx status.
  expect_outcome(check_for_update(c, native_check_platform()),
                 {Want::error, UpdateErrorKind::no_release});
}

TEST_F(Loopback, CertificateChecks) {
  struct Case {
    const char* name;
    ServerProcess* server;
    bool accept_invalid_certs;
    bool accept_invalid_hostnames;
    bool trust_test_ca;
    Want want;
  };
  const std::vector<Case> cases = {
      {"signed by the test CA", server_.get(), false, false, true, Want::update},
      // Right after the case above: the TLS session it left must not carry its trust over.
      {"without the test CA", server_.get(), false, false, false, Want::error},
      {"another CA", stranger_.get(), false, false, true, Want::error},
      {"another CA, invalid certificates accepted", stranger_.get(), true, false, true,
       Want::update},
      {"another host name", misnamed_.get(), false, false, true, Want::error},
      {"another host name, invalid host names accepted", misnamed_.get(), false, true, true,
       Want::update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path at which there is no file leaves the client without the run's CA, so the otherwise
    // good certificate has to be rejected.
    if (!c.trust_test_ca) setenv("KORVASET_TEST_CA_FILE", (dir_ / "missing.pem").c_str(), 1);
    CheckContext ctx = context({at(*c.server, "/m/newer")});
    ctx.settings.dangerous_accept_invalid_certs = c.accept_invalid_certs;
    ctx.settings.dangerous_accept_invalid_hostnames = c.accept_invalid_hostnames;
    // One expectation serves both outcomes: the kind is looked at when an error is wanted, the
    // version when an update is.
    expect_outcome(check_for_update(ctx, native_check_platform()),
                   {c.want, UpdateErrorKind::transport, "0.2.0"});
    // Put back in every pass, so a case does not depend on the one before it.
    setenv("KORVASET_TEST_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
}

TEST_F(Loopback, ProxySelection) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->port());
  // Connecting to this proxy fails, so a check that succeeds while it is set must have gone around
  // it.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // What the proxy logs for a CONNECT request: the host and port the client wants to reach through
  // it.
  const std::string tunnel = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> configured;
    bool no_proxy;
    Expect expect;
    bool tunnelled;
  };
  const std::vector<Case> cases = {
      {"https_proxy from the environment",
       {{"https_proxy", proxy}},
       {},
       false,
       {Want::update, {}, "0.2.0"},
       true},
      {"all_proxy from the environment",
       {{"all_proxy", proxy}},
       {},
       false,
       {Want::update, {}, "0.2.0"},
       true},
      {"no_proxy from the environment",
       {{"https_proxy", dead_proxy}, {"no_proxy", "127.0.0.1"}},
       {},
       false,
       {Want::update, {}, "0.2.0"},
       false},
      {"an unreachable environment proxy",
       {{"https_proxy", dead_proxy}},
       {},
       false,
       {Want::error, UpdateErrorKind::transport},
       false},
      {"the no-proxy flag ignores the environment",
       {{"https_proxy", dead_proxy}},
       {},
       true,
       {Want::update, {}, "0.2.0"},
       false},
      {"a configured proxy serves every host",
       {{"no_proxy", "127.0.0.1"}},
       proxy,
       false,
       {Want::update, {}, "0.2.0"},
       true},
      {"the no-proxy flag wins over a configured proxy",
       {},
       dead_proxy,
       true,
       {Want::update, {}, "0.2.0"},
       false},
      {"an unusable proxy address fails at once",
       {},
       "not a proxy",
       false,
       {Want::error, UpdateErrorKind::client},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark_logs();
    // SetUp has removed the proxy variables, so the case's own entries are the only ones in force.
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    CheckContext ctx = context({at(*server_, "/m/newer")});
    ctx.proxy = c.configured;
    ctx.no_proxy = c.no_proxy;
    expect_outcome(check_for_update(ctx, native_check_platform()), c.expect);
    const auto connects = proxy_requests();
    // One check needs one tunnel. For the unreachable proxy the log of the working one has to stay
    // empty as well, since the client may not fall back to it or to a direct connection.
    if (c.tunnelled) {
      ASSERT_EQ(connects.size(), 1u);
      EXPECT_EQ(connects[0]["target"], tunnel);
    } else {
      EXPECT_TRUE(connects.empty());
    }
    for (const auto& [k, v] : c.env) unsetenv(k.c_str());
  }
}

// What a program run by run_program printed and how it ended.
struct ProgramRun {
  // Stays -1 if the program could not be started or was ended by a signal, so no ordinary exit
  // code can be mistaken for either.
  int exit_code = -1;
  std::string output;
};

// Runs `args` with exactly the environment `env` ("NAME=value" entries), its standard output and
// error collected.
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // posix_spawn takes non-const pointers but does not change the strings. The array points into
  // `args`, which therefore has to outlive the call; the closing null marks its end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copies made by dup2 below do not
  // carry the flag, so standard output and error stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  // The first argument is used as a path as it stands; this variant of the call does not search
  // PATH.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's own write end has to be closed before reading, or the loop below would not see
  // the end of the output even after the child exits.
  close(fds[1]);
  ProgramRun run;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // No child exists in this case, so there is nothing to wait for; the read loop has already ended
  // because no write end was open.
  if (rc != 0) return run;
  int status = 0;
  // Waiting comes after the pipe has been drained. The other way round, a child with more output
  // than the pipe holds would block while writing, and this call would block with it.
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The proxy a user sets in the desktop's network settings. GNOME keeps it in GSettings; its
// keyfile backend reads it from a private configuration folder, as dconf would from the
// user's. GLib chooses its resolver once per process, from the desktop the process starts in,
// so each case runs the whole update path in a process of its own (update_driver).
TEST_F(Loopback, DesktopProxySettingsServeTheCheck) {
  const std::string port = std::to_string(proxy_->port());
  const std::string dead_port = std::to_string(closed_port());
  const std::string proxy = "http://127.0.0.1:" + port;
  const std::string tunnel = "127.0.0.1:" + std::to_string(server_->port());
  // Builds the keyfile text. In mode 'none' the host and port are still written but must be
  // ignored, which is why those cases give the dead port: using it would make the check fail.
  auto desktop = [](const std::string& mode, const std::string& proxy_port) {
    // The desktop's own default leaves loopback direct; a proxy that must see loopback traffic
    // is told to take it all.
    return "[system/proxy]\nmode='" + mode + "'\nignore-hosts=@as []\n\n[system/proxy/https]\n" +
           "host='127.0.0.1'\nport=" + proxy_port + "\n";
  };
  struct Case {
    const char* name;
    std::string keyfile;
    std::map<std::string, std::string> env;
    int exit_code;  // update_driver's: 4 no update, 3 the check failed
    bool tunnelled;
  };
  const std::vector<Case> cases = {
      {"the desktop's proxy", desktop("manual", port), {}, 4, true},
      {"the desktop's proxy wins over the environment's",
       desktop("manual", port),
       {{"https_proxy", "http://127.0.0.1:" + dead_port}},
       4,
       true},
      {"an unreachable desktop proxy fails the check", desktop("manual", dead_port), {}, 3, false},
      {"no desktop proxy: the environment's", desktop("none", dead_port), {{"https_proxy", proxy}},
       4, true},
      {"no proxy anywhere", desktop("none", dead_port), {}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark_logs();
    const fs::path config = dir_ / "desktop-config";
    // The folder is rebuilt for each case, so no setting of an earlier desktop carries over.
    fs::remove_all(config);
    fs::create_directories(config / "glib-2.0/settings");
    std::ofstream(config / "glib-2.0/settings/keyfile") << c.keyfile;

    std::vector<std::string> env;
    // The child gets this process's environment without the desktop, settings and proxy variables,
    // which are then set per case. KORVASET_TEST_CA_FILE, set by SetUp, passes through, so the
    // child trusts the same CA.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      const bool replaced = name == "XDG_CURRENT_DESKTOP" || name == "GSETTINGS_BACKEND" ||
                            name == "XDG_CONFIG_HOME" ||
                            std::find(std::begin(kProxyVariables), std::end(kProxyVariables),
                                      name) != std::end(kProxyVariables);
      if (name == "ASAN_OPTIONS") {
        // LeakSanitizer's end-of-process scan crashes in its own tracer once GLib's GNOME proxy
        // resolver has run in the process ("Tracer caught signal 11", exit 86, after the check
        // itself succeeded); the address and undefined-behaviour checks stay on.
        env.push_back(entry + ":detect_leaks=0");
        continue;
      }
      if (!replaced) env.push_back(entry);
    }
    env.push_back("XDG_CURRENT_DESKTOP=GNOME");
    env.push_back("GSETTINGS_BACKEND=keyfile");
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);

    // The endpoint answers 204, so a check that gets through ends with code 4.
    const ProgramRun run = run_program({KORVASET_UPDATE_DRIVER, at(*server_, "/204")}, env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    if (c.exit_code == 3) {
      EXPECT_NE(run.output.find("check=transport"), std::string::npos) << run.output;
    }
    const auto connects = proxy_requests();
    if (c.tunnelled) {
      ASSERT_EQ(connects.size(), 1u);
      EXPECT_EQ(connects[0]["target"], tunnel);
      // The request has to reach the server through the tunnel too; a CONNECT in the proxy's log
      // does not by itself show that it did.
      EXPECT_EQ(server_requests().size(), 1u);
    } else {
      EXPECT_TRUE(connects.empty());
    }
  }
}

// The failures a report has to tell apart, each led by its kind in the error's message.
TEST_F(Loopback, TransportFailuresSayWhatFailed) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->port());
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> proxy;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"a certificate of another CA", at(*stranger_, "/m/newer"), {}, "TLS: "},
      {"a certificate for another name", at(*misnamed_, "/m/newer"), {}, "TLS: "},
      {"nothing listening", refused(), {}, "connection refused: "},
      // The loopback proxy tunnels to loopback only.
      {"a proxy that refuses the tunnel", "https://updates.korvaset.test/m", proxy, "proxy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is used directly, without check_for_update, so the message under test is the
    // client's own.
    auto client = make_http_client({.user_agent = updater_user_agent(), .proxy = c.proxy});
    ASSERT_TRUE(client);
    auto r = (*client)->get(c.url, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::transport);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
}

// A listening socket that never accepts: the kernel completes TCP handshakes into its backlog,
// and nothing ever answers the TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, which lets the kernel pick a free one; getsockname then reads back
    // which it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Ports are kept in network byte order inside the address structure and have to be converted
    // before they go into a URL.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The connect and stall limits end waits that no longer go anywhere, and only those: each
// failure comes after its limit, long before the server would have given up (an hour), and a
// slow transfer that keeps moving arrives whole however long it takes.
TEST_F(Loopback, LimitsEndStoppedTransfersOnly) {
  using namespace std::chrono;
  const SilentListener silent;
  // Both time limits are one second, with a floor of 1024 bytes. "/trickle" moves 4 bytes a second
  // and falls below it; "/slow" moves 8192 and stays above.
  const TransferLimits limits{milliseconds(1000), milliseconds(1000), 1024};
  struct Case {
    const char* name;
    std::string url;
    std::optional<UpdateErrorKind> kind;  // nullopt: the whole body arrives
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"a TLS handshake nobody answers", "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
       UpdateErrorKind::transport, "timed out: no connection within 1 s"},
      {"no answer to the request", at(*server_, "/hang"), UpdateErrorKind::transport,
       "stalled: no answer within 1 s"},
      {"the head, then nothing", at(*server_, "/stall"), UpdateErrorKind::body_unreadable,
       "stalled: fewer than 1024 bytes in 1 s"},
      {"a byte at a time", at(*server_, "/trickle"), UpdateErrorKind::body_unreadable,
       "stalled: fewer than 1024 bytes in 1 s"},
      {"slow but moving", at(*server_, "/slow"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_http_client({.user_agent = updater_user_agent(), .limits = limits});
    ASSERT_TRUE(client);
    // The steady clock is unaffected by changes to the system time, which could otherwise break
    // the bounds below.
    const auto start = steady_clock::now();
    auto r = (*client)->get(c.url, {});
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().message;
      // The body is sent 2048 bytes at a time, so eight pieces a quarter of a second apart take
      // nearly two seconds; the 1500 ms below leave some room and still exceed the limit.
      EXPECT_EQ(r->body.size(), 16384u);
      EXPECT_GT(took, milliseconds(1500));  // longer than the limit: it was never the bound
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    // The lower bound rules out a failure for another reason before the limit has passed; the
    // upper one is wide enough for a busy machine.
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(10000));
  }
}

// The check ends on a stalled endpoint as on any failed request: a stall before the answer is a
// transport failure (the next endpoint is asked), one inside the manifest fails the check.
TEST_F(Loopback, StalledEndpointsEndTheCheck) {
  struct Case {
    std::vector<std::string> endpoints;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {{"/hang", "/m/newer"}, {Want::update, {}, "0.2.0"}},
      {{"/hang"}, {Want::error, UpdateErrorKind::transport}},
      {{"/trickle", "/m/newer"}, {Want::error, UpdateErrorKind::body_unreadable}},
  };
  // The check builds its own client, so the shorter limits are passed in through the environment.
  // TearDown does not know this variable, so the test has to unset it itself at the end.
  setenv("KORVASET_TEST_TRANSFER_LIMIT_MS", "1000", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.front());
    std::vector<std::string> urls;
    for (const auto& e : c.endpoints) urls.push_back(at(*server_, e));
    expect_outcome(check_for_update(context(urls), native_check_platform()), c.expect);
  }
  unsetenv("KORVASET_TEST_TRANSFER_LIMIT_MS");
}

TEST_F(Loopback, TimeoutCoversTheWholeRequest) {
  CheckContext c = context({at(*server_, "/hang")});
  // The endpoint accepts the request and does not answer, so the overall timeout is what ends it,
  // with the same error kind as a failed connection.
  c.timeout = std::chrono::milliseconds(300);
  expect_outcome(check_for_update(c, native_check_platform()),
                 {Want::error, UpdateErrorKind::transport});
}

TEST_F(Loopback, ClientGetGivesStatusHeadersBodyAndFinalAddress) {
  HttpClientOptions o;
  o.user_agent = updater_user_agent();
  // One client serves all the requests below, so a redirect or a failure must leave nothing behind
  // that affects the next.
  auto client = make_http_client(o);
  ASSERT_TRUE(client);
  auto r = (*client)->get(at(*server_, "/headers"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 200);
  // The server sends this header in mixed case and it is looked up in lower case, so names have to
  // match without regard to case.
  EXPECT_EQ(find_header(r->head.headers, "x-korvaset-test"), "bir iki");
  EXPECT_EQ(find_header(r->head.headers, "content-length"), "5");
  EXPECT_EQ(r->body, "hello");

  auto redirected = (*client)->get(at(*server_, "/redirect"), {});
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->head.status, 200);
  // The address is the one that finally answered, and the headers are those of that answer: the
  // Location of the hop in between must not show.
  EXPECT_EQ(redirected->head.url, at(*server_, "/m/newer"));
  EXPECT_FALSE(find_header(redirected->head.headers, "Location"));

  // At this level a 404 is an ordinary answer with a status and a body; it is the update check
  // that turns it into no_release.
  auto missing = (*client)->get(at(*server_, "/404"), {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->body, "not here");

  // The third argument caps the body in bytes. Going over it is an error, and no shortened body is
  // returned.
  auto capped = (*client)->get(at(*server_, "/big"), {}, 1024);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, UpdateErrorKind::body_too_large);

  auto refused_get = (*client)->get(refused(), {});
  ASSERT_FALSE(refused_get);
  EXPECT_EQ(refused_get.error().kind, UpdateErrorKind::transport);
}

TEST_F(Loopback, StreamStopsAtTheHeadOrMidBody) {
  auto client = make_http_client({.user_agent = updater_user_agent()});
  ASSERT_TRUE(client);
  {
    // A 404 is refused at its head: none of its 50 MB body reaches the caller.
    std::size_t body_bytes = 0;
    // The first handler decides on the head and the second on each piece of the body; returning
    // false ends the transfer. That counts as success with `stopped` set, not as an error.
    StreamHandlers h{[](const ResponseHead& head) { return head.status == 200; },
                     [&](std::string_view chunk) {
                       body_bytes += chunk.size();
                       return true;
                     }};
    auto r = (*client)->stream(at(*server_, "/big404"), {}, h);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->head.status, 404);
    EXPECT_EQ(body_bytes, 0u);
  }
  {
    std::size_t chunks = 0;
    StreamHandlers h{[](const ResponseHead&) { return true; },
                     [&](std::string_view) { return ++chunks < 3; }};
    auto r = (*client)->stream(at(*server_, "/big"), {}, h);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(chunks, 3u);
  }
  {
    // Header values cannot smuggle extra header lines.
    StreamHandlers h{[](const ResponseHead&) { return true; },
                     [](std::string_view) { return true; }};
    // If the line break went out as it is, the server would read X-B as a header of its own. The
    // error kind is `client`, which separates a bad request from a failed connection.
    auto r = (*client)->stream(at(*server_, "/204"), {{"X-A", "1\r\nX-B: 2"}}, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::client);
  }
}

// ---- the facility, on a framework without windows ----------------------------------------

Result<framework::App> build_with_updater_section(json section) {
  auto config = config::build_app_config();
  if (!config) return std::unexpected(config.error());
  // Replaces the updater section as a whole, so the test's settings are the only ones the facility
  // sees; the rest of the configuration is the one built into the program.
  config->facility_settings["updater"] = std::move(section);
  framework::Builder builder(std::make_unique<testing_support::NoWindowsPlatform>());
  builder.facility(facility());
  return builder.build(std::move(*config));
}

// The platform this build asks for is one korvaset-release writes manifests for.
TEST(NativeTarget, IsOneOfOurBuilds) {
  const Target t = native_target();
  // Takes the first key this platform would ask for and translates it back. Both directions have
  // to agree, or a release would publish under a key the program does not look up.
  const auto ours = target_of_key(platform_keys(t).front());
  ASSERT_TRUE(ours) << platform_keys(t).front();
  EXPECT_EQ(ours->os, "linux");
  EXPECT_EQ(ours->installer_kind, t.installer_kind);
}

TEST(UpdaterFacility, RefusesABadSectionAtSetUp) {
  // Plain HTTP is refused unless the settings allow it. The mistake surfaces while the app is
  // being built, so no server has to run and the test does without the fixture.
  auto app = build_with_updater_section({{"endpoints", {"http://127.0.0.1/m.json"}}});
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message.find("facility updater failed to set up: bad_settings"),
            std::string::npos)
      << app.error().message;
}

TEST_F(Loopback, UpdaterFacilityKeepsTheSettingsAndChecksWithThem) {
  auto app = build_with_updater_section({{"endpoints", {at(*server_, "/m/newer")}},
                                         {"pubkey", "KEY"},
                                         {"windows", {{"installMode", "quiet"}}}});
  ASSERT_TRUE(app) << app.error().message;
  // The parsed settings are kept in the app's state under their type; a null pointer would mean
  // the facility had not stored them.
  const UpdaterSettings* s = app->handle().state<UpdaterSettings>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->install_mode, InstallMode::quiet);

  // Nothing but the handle is passed, so the endpoint and key in the result must have come from
  // the stored settings.
  auto r = check(app->handle());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  // This build is unstamped, so only the two-part key is asked for.
  EXPECT_EQ((*r)->download_url.href(), "https://dl.test/k.zip");
  EXPECT_EQ((*r)->target, "linux");
  EXPECT_EQ((*r)->pubkey, "KEY");
  EXPECT_EQ((*r)->current_version, "0.1.0");
}

}  // namespace
}  // namespace korvaset::updater
