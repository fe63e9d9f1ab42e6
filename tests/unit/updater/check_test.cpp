/*
 * Drives the update check against a scripted in-memory network, so each outcome can be pinned
 * without a socket. A test builds a context, scripts an answer per endpoint address, and passes
 * `check_for_update` a platform whose clients report back into the same `FakeNetwork`. The test
 * then compares the result with what the network recorded: requests, client options and body bytes
 * taken. The later tests call the pure helpers directly: endpoint expansion, version encoding,
 * body parsing, depth counting and building a context from configuration.
 */
#include "updater/check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvaset::updater {
namespace {

using nlohmann::json;

// The os and arch give the manifest key `linux-x86_64`, and the installer kind gives the more
// specific `linux-x86_64-deb`. The expected values of the expansion tests depend on these fields
// as well.
const Target kTarget{"linux", "x86_64", InstallerKind::deb};

// ASSERT macros need a function returning void, so a bad address is recorded with EXPECT and an
// empty Url is returned. The test then goes on with that Url instead of reading a failed result.
base::Url url(std::string_view text) {
  auto u = base::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(base::Url{});
}

// What a scripted endpoint does: fail before any answer, or answer with a status and body.
struct Scripted {
  // When set, `stream` returns this error before either handler runs, and the other fields are
  // ignored. A body that breaks off is therefore scripted as an error kind, not as a partial body.
  std::optional<UpdateErrorKind> error;
  int status = 200;
  std::string body;
  Headers headers;
};

Scripted transport_error() {
  return {UpdateErrorKind::transport};
}
// The default body is deliberately not JSON. If a check parsed it despite the status, the test
// would see `not_json` instead of the error it expects.
Scripted status(int code, std::string body = "<html>nope</html>") {
  return {{}, code, body};
}
Scripted ok(std::string body) {
  return {{}, 200, std::move(body)};
}
// Lists the package under the plain os-arch key only. With `kTarget` being a deb target, an update
// from this manifest also shows that the check falls back when there is no `linux-x86_64-deb`
// entry.
Scripted manifest(std::string_view version) {
  return ok(json{
      {"version", version},
      {"platforms", {{"linux-x86_64", {{"url", "https://dl.test/k.zip"}, {"signature", "sig"}}}}}}
                .dump());
}

struct Request {
  std::string url;
  Headers headers;
};

// A stand-in network: answers by exact URL and records what was asked and how much body the
// check consumed.
struct FakeNetwork {
  std::map<std::string, Scripted> answers;
  std::vector<Request> requests;
  std::vector<HttpClientOptions> clients;
  // Makes building a client fail, as opposed to `Scripted::error`, which makes a request fail on a
  // client that was built.
  std::optional<UpdateErrorKind> client_error;
  // Counts bytes handed to `on_chunk`, including a chunk the handler then refuses. Zero therefore
  // means that no body data reached the check at all.
  std::size_t body_bytes_taken = 0;

  class Client : public HttpClient {
   public:
    explicit Client(FakeNetwork& net) : net_(net) {}
    UpdateResult<StreamResult> stream(const std::string& u, const Headers& headers,
                                      const StreamHandlers& handlers) override {
      // Recorded before the lookup, so an endpoint that refuses the connection still counts as
      // asked.
      net_.requests.push_back({u, headers});
      auto it = net_.answers.find(u);
      if (it == net_.answers.end()) {
        return update_fail(UpdateErrorKind::transport, "connection refused");
      }
      const Scripted& s = it->second;
      if (s.error) return update_fail(*s.error, "scripted failure");
      ResponseHead head{s.status, s.headers, u};
      // A handler returning false ends the stream at once. Refusing at the head means the chunk
      // loop never starts, which is what keeps `body_bytes_taken` at zero. The second field of the
      // result is true when a handler stopped the stream and false when the body ran to its end.
      if (!handlers.on_head(head)) return StreamResult{head, true};
      constexpr std::size_t kChunk = 16 * 1024;
      // The body arrives in pieces so that a size cap can act midway. A body of 40000 bytes comes
      // as 16384, 16384 and 7232, since `substr` shortens the last piece. An empty body never
      // calls `on_chunk`.
      for (std::size_t at = 0; at < s.body.size(); at += kChunk) {
        const std::string_view chunk = std::string_view(s.body).substr(at, kChunk);
        net_.body_bytes_taken += chunk.size();
        if (!handlers.on_chunk(chunk)) return StreamResult{head, true};
      }
      return StreamResult{head, false};
    }

   private:
    FakeNetwork& net_;
  };

  // The returned callbacks and the clients they make point back at this object, so the network
  // must outlive the check and must not be moved meanwhile. The default executable path is
  // absolute because a relative one is refused before any request.
  CheckPlatform platform(Result<std::string> exe = std::string("/opt/korvaset/korvaset")) {
    CheckPlatform p;
    p.make_client =
        [this](const HttpClientOptions& o) -> UpdateResult<std::unique_ptr<HttpClient>> {
      // Recorded before the scripted failure, so `clients` counts attempts to build a client,
      // including failed ones.
      clients.push_back(o);
      if (client_error) return update_fail(*client_error, "scripted client failure");
      return std::make_unique<Client>(*this);
    };
    p.executable_path = [exe] { return exe; };
    return p;
  }
};

CheckContext context_for(std::size_t endpoints) {
  CheckContext c;
  c.current_version = *base::parse_version("0.1.0");
  c.app_name = "Korvaset";
  c.target = kTarget;
  for (std::size_t i = 0; i < endpoints; ++i) {
    // This text must stay the same as what `endpoint(i)` returns. The network looks answers up by
    // exact address, so a difference would turn every scripted answer into a refused connection.
    c.settings.endpoints.push_back(url("https://e" + std::to_string(i) + ".test/m.json"));
  }
  return c;
}

std::string endpoint(std::size_t i) {
  return "https://e" + std::to_string(i) + ".test/m.json";
}

TEST(CheckAlgorithm, EndpointLoop) {
  enum class Want { update, none, error };
  struct Case {
    const char* name;
    std::vector<Scripted> answers;  // one per endpoint; unlisted endpoints refuse connections
    std::size_t endpoints;
    // `none` is a successful check that offers nothing, which is distinct from `error`.
    Want want;
    UpdateErrorKind kind;  // for Want::error
    std::size_t requests;  // how many endpoints were asked
  };
  // One object around 10000 arrays nests 10001 levels. The brackets balance, so the text is
  // well-formed JSON and depth is the only ground for refusing it.
  const std::string deep =
      "{\"version\":\"0.2.0\",\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // The rows fix which answers end the loop and which let it go on. A refused connection, an error
  // status or an invalid manifest moves on to the next endpoint, while 204, text that is not JSON,
  // an unreadable body or an acceptable manifest stops it. When no endpoint succeeds, an error
  // status does not replace an earlier error: an invalid manifest followed by 404 reports
  // `invalid_manifest`. A later invalid manifest does replace an earlier transport error. Versions
  // are compared with 0.1.0, and build metadata counts, so 0.1.0+1 is newer.
  const std::vector<Case> cases = {
      {"204 on the first endpoint ends at once",
       {status(204, ""), manifest("0.2.0")},
       2,
       Want::none,
       {},
       1},
      {"404 on the only endpoint", {status(404)}, 1, Want::error, UpdateErrorKind::no_release, 1},
      {"connection refused, then a manifest",
       {transport_error(), manifest("0.2.0")},
       2,
       Want::update,
       {},
       2},
      {"connection refused, then 500",
       {transport_error(), status(500)},
       2,
       Want::error,
       UpdateErrorKind::transport,
       2},
      {"500, then connection refused",
       {status(500), transport_error()},
       2,
       Want::error,
       UpdateErrorKind::transport,
       2},
      {"the first acceptable manifest stops the loop",
       {manifest("0.2.0"), manifest("0.3.0")},
       2,
       Want::update,
       {},
       1},
      {"invalid manifest, then a valid one",
       {ok(R"({"version":"V1"})"), manifest("0.2.0")},
       2,
       Want::update,
       {},
       2},
      {"invalid manifest, then 404",
       {ok(R"({"version":"V1"})"), status(404)},
       2,
       Want::error,
       UpdateErrorKind::invalid_manifest,
       2},
      {"connection refused, then invalid manifest",
       {transport_error(), ok("{}")},
       2,
       Want::error,
       UpdateErrorKind::invalid_manifest,
       2},
      {"not JSON fails at once",
       {ok("<html></html>"), manifest("0.2.0")},
       2,
       Want::error,
       UpdateErrorKind::not_json,
       1},
      {"empty 200 body is not JSON", {ok("")}, 1, Want::error, UpdateErrorKind::not_json, 1},
      {"a body broken off fails at once",
       {{UpdateErrorKind::body_unreadable}, manifest("0.2.0")},
       2,
       Want::error,
       UpdateErrorKind::body_unreadable,
       1},
      {"too deep fails at once",
       {ok(deep), manifest("0.2.0")},
       2,
       Want::error,
       UpdateErrorKind::not_json,
       1},
      {"too large fails at once",
       {ok(std::string(kMaxManifestBytes + 1, ' ') + "{}")},
       1,
       Want::error,
       UpdateErrorKind::body_too_large,
       1},
      {"equal version: no update", {manifest("0.1.0")}, 1, Want::none, {}, 1},
      {"older version: no update", {manifest("0.0.9")}, 1, Want::none, {}, 1},
      {"pre-release of the same version: no update",
       {manifest("0.1.0-rc.1")},
       1,
       Want::none,
       {},
       1},
      {"build metadata of the same version: update", {manifest("0.1.0+1")}, 1, Want::update, {}, 1},
      {"newer, but not for this platform",
       {ok(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x.test/","signature":"s"}}})")},
       1,
       Want::error,
       UpdateErrorKind::platform_not_found,
       1},
      {"2xx other than 200 carries a manifest",
       {{{}, 203, manifest("0.2.0").body}},
       1,
       Want::update,
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    for (std::size_t i = 0; i < c.answers.size(); ++i) net.answers[endpoint(i)] = c.answers[i];
    // The result has two layers: the outer one says whether the check succeeded, the inner
    // optional whether there is an update. The switch below tests them in that order, because the
    // inner one exists only on success.
    auto result = check_for_update(context_for(c.endpoints), net.platform());
    // Checked before the switch, whose ASSERTs leave the whole test on failure. The request count
    // is then still reported for the failing row.
    EXPECT_EQ(net.requests.size(), c.requests);
    switch (c.want) {
      case Want::update:
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(result->has_value());
        break;
      case Want::none:
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_FALSE(result->has_value());
        break;
      case Want::error:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        break;
    }
  }
}

TEST(CheckAlgorithm, BodiesOfUnusableAnswersAreNeverRead) {
  // Far larger than one 16 KiB chunk, and over the manifest cap, which the declared-length case
  // below relies on.
  const std::string big(5 * 1024 * 1024, 'x');
  for (const int code : {204, 301, 404, 500}) {
    FakeNetwork net;
    net.answers[endpoint(0)] = status(code, big);
    auto result = check_for_update(context_for(1), net.platform());
    EXPECT_EQ(net.body_bytes_taken, 0u) << code;
  }
  // A declared length over the cap is refused before the body too.
  FakeNetwork net;
  Scripted s = ok(big);
  // Without this header the size would show only while reading, and at least one chunk would be
  // counted. Declaring it lets the check refuse in `on_head`.
  s.headers = {{"content-length", std::to_string(big.size())}};
  net.answers[endpoint(0)] = s;
  auto result = check_for_update(context_for(1), net.platform());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateErrorKind::body_too_large);
  EXPECT_EQ(net.body_bytes_taken, 0u);
}

TEST(CheckAlgorithm, FailuresBeforeAnyRequest) {
  {
    FakeNetwork net;
    auto r = check_for_update(context_for(0), net.platform());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::no_endpoints);
  }
  // Failing to find the executable and finding only a relative path must both end in the same
  // error kind, before the network is touched.
  for (const Result<std::string>& exe :
       {Result<std::string>(fail("no /proc")), Result<std::string>(std::string("korvaset"))}) {
    FakeNetwork net;
    auto r = check_for_update(context_for(1), net.platform(exe));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::executable_path);
    EXPECT_TRUE(net.requests.empty());
  }
  {
    // A client that cannot be built ends the check; later endpoints are not tried.
    FakeNetwork net;
    net.client_error = UpdateErrorKind::client;
    auto r = check_for_update(context_for(2), net.platform());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::client);
    // Two endpoints are configured, so a check that carried on after the failure would have
    // recorded a second attempt.
    EXPECT_EQ(net.clients.size(), 1u);
    EXPECT_TRUE(net.requests.empty());
  }
  {
    // The first endpoint turns bad only once filled in; the second is never asked.
    FakeNetwork net;
    CheckContext c = context_for(2);
    c.settings.endpoints.front() = url("https://{{target}}.test/m.json");
    // The os fills `{{target}}`, which makes the host `a b.test`. A space is not allowed in a
    // host, so the address fails only after substitution, although the template itself parses.
    c.target.os = "a b";
    net.answers[endpoint(1)] = manifest("0.2.0");
    auto r = check_for_update(c, net.platform());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::bad_address);
    EXPECT_TRUE(net.requests.empty());
  }
}

// The package travels as the manifest does: over https, unless the settings allow plain http.
// Anyone on the way could otherwise answer a plain request with any older package the maker
// signed (signatures need not name a version).
TEST(CheckAlgorithm, PackageAddressMustBeHttpsUnlessInsecureTransportIsAllowed) {
  struct Case {
    const char* address;
    bool insecure_allowed;
    bool offered;
  };
  // The setting adds plain http and nothing else: ftp and file addresses stay refused even when it
  // is on.
  const std::vector<Case> cases = {
      {"https://dl.test/k.zip", false, true},
      {"http://dl.test/k.zip", false, false},
      {"http://dl.test/k.zip", true, true},
      {"ftp://dl.test/k.zip", true, false},
      {"file:///tmp/k.zip", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    CheckContext ctx = context_for(1);
    ctx.settings.dangerous_insecure_transport_protocol = c.insecure_allowed;
    FakeNetwork net;
    net.answers[endpoint(0)] = ok(json{{"version", "0.2.0"},
                                       {"platforms",
                                        {{"linux-x86_64", {{"url", c.address}, {"signature", "s"}}}}}}
                                      .dump());
    const auto r = check_for_update(ctx, net.platform());
    if (c.offered) {
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ((*r)->download_url.href(), c.address);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, UpdateErrorKind::insecure_address) << r.error().message;
    }
  }
}

TEST(CheckAlgorithm, AcceptHeaderAndClientOptions) {
  CheckContext c = context_for(1);
  c.headers = {{"X-Channel", "beta"}};
  c.timeout = std::chrono::milliseconds(1500);
  c.proxy = "http://127.0.0.1:3128";
  // Only the certificate flag is set, so the expectations below also show that it does not switch
  // on the separate hostname flag.
  c.settings.dangerous_accept_invalid_certs = true;
  c.settings.dangerous_insecure_transport_protocol = true;
  {
    FakeNetwork net;
    net.answers[endpoint(0)] = status(204, "");
    ASSERT_TRUE(check_for_update(c, net.platform()));
    ASSERT_EQ(net.requests.size(), 1u);
    // The check adds its own Accept to the configured headers when they contain none.
    EXPECT_EQ(net.requests[0].headers,
              (Headers{{"X-Channel", "beta"}, {"Accept", "application/json"}}));
    ASSERT_EQ(net.clients.size(), 1u);
    const HttpClientOptions& o = net.clients[0];
    EXPECT_EQ(o.user_agent, "korvaset-updater/0.1.0");
    EXPECT_EQ(o.timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(o.proxy, "http://127.0.0.1:3128");
    EXPECT_FALSE(o.no_proxy);
    EXPECT_TRUE(o.accept_invalid_certs);
    EXPECT_FALSE(o.accept_invalid_hostnames);
    EXPECT_TRUE(o.allow_http);
  }
  {
    // A configured Accept, in any case, is kept and not doubled.
    c.headers = {{"accept", "application/vnd.korvaset+json"}};
    FakeNetwork net;
    net.answers[endpoint(0)] = status(204, "");
    ASSERT_TRUE(check_for_update(c, net.platform()));
    EXPECT_EQ(net.requests.at(0).headers, c.headers);
  }
}

TEST(CheckAlgorithm, UpdateDescriptionCarriesEverything) {
  CheckContext c = context_for(1);
  c.settings.pubkey = "UldTZWNyZXQ=";
  c.settings.install_mode = InstallMode::quiet;
  c.settings.installer_args = {"/D=C:\\K"};
  c.settings.require_signed_version = true;
  c.settings.dangerous_accept_invalid_hostnames = true;
  c.headers = {{"X-Channel", "beta"}};
  c.no_proxy = true;
  c.args = {"--flag", "a b"};
  // Both the deb key and the plain key are present, so the expected address and signature show
  // that the more specific one wins. The doubled `v` must be stripped from the version, and the
  // unknown members must be tolerated yet survive in `raw_manifest`.
  const std::string body = R"({"version":"vv0.2.0-beta.2+build.7","notes":"Notlar",
      "pub_date":"2024-05-01T12:00:00Z","unknown":{"k":[1,2.5,null]},
      "platforms":{"linux-x86_64-deb":{"url":"https://dl.test/k.deb","signature":"SIG-DEB","x":1},
                   "linux-x86_64":{"url":"https://dl.test/k.zip","signature":"SIG"}}})";
  FakeNetwork net;
  net.answers[endpoint(0)] = ok(body);
  auto r = check_for_update(c, net.platform());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  // The first dereference opens the result, the second the optional. The reference points into
  // `r`, so it is valid only while `r` lives.
  const UpdateDescription& d = **r;
  EXPECT_EQ(d.version, "0.2.0-beta.2+build.7");
  EXPECT_EQ(d.current_version, "0.1.0");
  EXPECT_EQ(d.target, "linux");
  EXPECT_EQ(d.download_url.href(), "https://dl.test/k.deb");
  EXPECT_EQ(d.signature, "SIG-DEB");
  EXPECT_EQ(d.notes, "Notlar");
  ASSERT_TRUE(d.pub_date);
  // Noon UTC on that day: midnight is 1714521600, plus 43200 seconds.
  EXPECT_EQ(d.pub_date->unix_seconds(), 1714564800);
  EXPECT_EQ(d.raw_manifest, json::parse(body));
  EXPECT_EQ(d.app_name, "Korvaset");
  EXPECT_EQ(d.pubkey, "UldTZWNyZXQ=");
  EXPECT_EQ(d.install_mode, InstallMode::quiet);
  EXPECT_EQ(d.installer_args, std::vector<std::string>{"/D=C:\\K"});
  EXPECT_TRUE(d.require_signed_version);
  EXPECT_TRUE(d.client_options.no_proxy);
  EXPECT_TRUE(d.client_options.accept_invalid_hostnames);
  EXPECT_EQ(d.client_options.user_agent, "korvaset-updater/0.1.0");
  EXPECT_EQ(d.headers, c.headers);  // without the Accept the check added
  EXPECT_EQ(d.args, c.args);
}

TEST(CheckAlgorithm, TheVersionThatFailedHereIsNeverOfferedAgain) {
  struct Case {
    std::optional<const char*> failed;
    const char* offered;
    bool allow_downgrades;
    std::optional<const char*> update;  // the version offered to the user, if any
  };
  // A leading `v` does not make a version different, so a failed 0.2.0 also blocks v0.2.0. The
  // block is on that one version, not on a range: 0.2.1 is offered after 0.2.0 failed, and so is
  // 0.0.9 where downgrades are allowed.
  const Case cases[] = {
      {std::nullopt, "0.2.0", false, "0.2.0"},
      {"0.2.0", "0.2.0", false, std::nullopt},
      {"0.2.0", "v0.2.0", false, std::nullopt},
      {"0.2.0", "0.3.0", false, "0.3.0"},
      {"0.2.0", "0.2.1", false, "0.2.1"},
      // Equality of SemVer versions: another pre-release or build is another version.
      {"0.2.0", "0.2.0-rc.2", false, "0.2.0-rc.2"},
      {"0.2.0", "0.2.0+b.2", false, "0.2.0+b.2"},
      {"0.2.0+b.1", "0.2.0+b.1", false, std::nullopt},
      // Nothing else about the check changes: an older offer stays unoffered, the failed one
      // stays skipped even where downgrades are allowed.
      {"0.0.9", "0.0.9", false, std::nullopt},
      {"0.2.0", "0.0.9", true, "0.0.9"},
      {"0.0.9", "0.0.9", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failed.value_or("-")) + " / " + c.offered);
    CheckContext context = context_for(1);
    context.settings.allow_downgrades = c.allow_downgrades;
    if (c.failed) context.failed_version = base::parse_version(*c.failed).value();
    FakeNetwork net;
    net.answers[endpoint(0)] = manifest(c.offered);
    const auto r = check_for_update(context, net.platform());
    ASSERT_TRUE(r) << r.error().message;
    // An ASSERT, because the comparison below dereferences the inner optional and must not run
    // when nothing was offered.
    ASSERT_EQ(r->has_value(), c.update.has_value());
    if (c.update) {
      EXPECT_EQ((*r)->version, *c.update);
    }
    // Skipping the failed version is a normal "no update" answer, reached after asking the
    // endpoint once.
    EXPECT_EQ(net.requests.size(), 1u);
  }
}

TEST(EndpointExpansion, PlaceholdersInPathAndQuery) {
  struct Case {
    const char* endpoint;
    const char* current;
    Target target;
    const char* expected;
  };
  // A plus sign becomes %2B in path and query alike, since many servers read a bare plus in a
  // query as a space. Placeholder names are case-sensitive, and unrecognised ones stay in place:
  // `{{unknown}}` appears as %7B%7B because URL paths encode braces, while `{{Target}}` stays
  // literal because queries do not.
  const std::vector<Case> cases = {
      {"https://u.test/indir/masaustu.json", "0.1.0", kTarget,
       "https://u.test/indir/masaustu.json"},
      {"https://u.test/u/{{target}}/{{arch}}/{{current_version}}",
       "0.1.0",
       {"windows", "x86_64", InstallerKind::nsis},
       "https://u.test/u/windows/x86_64/0.1.0"},
      {"https://u.test/m.json?v={{current_version}}", "0.1.0", kTarget,
       "https://u.test/m.json?v=0.1.0"},
      {"https://u.test/m.json?v={{current_version}}", "1.0.0+abc", kTarget,
       "https://u.test/m.json?v=1.0.0%2Babc"},
      {"https://u.test/{{current_version}}/m.json", "1.0.0-rc.1+abc.5", kTarget,
       "https://u.test/1.0.0-rc.1%2Babc.5/m.json"},
      {"https://u.test/{{target}}-{{arch}}-{{bundle_type}}?k={{bundle_type}}&t={{target}}", "0.1.0",
       kTarget, "https://u.test/linux-x86_64-deb?k=deb&t=linux"},
      {"https://u.test/{{bundle_type}}",
       "0.1.0",
       {"linux", "x86_64", InstallerKind::unknown},
       "https://u.test/unknown"},
      {"https://u.test/a/{{current_version}}/b/{{current_version}}", "0.1.0", kTarget,
       "https://u.test/a/0.1.0/b/0.1.0"},
      {"https://u.test/{{unknown}}?x={{Target}}", "0.1.0", kTarget,
       "https://u.test/%7B%7Bunknown%7D%7D?x={{Target}}"},
  };
  for (const auto& c : cases) {
    auto expanded = expand_endpoint(url(c.endpoint), c.current, c.target);
    ASSERT_TRUE(expanded) << c.endpoint;
    EXPECT_EQ(expanded->href(), c.expected) << c.endpoint;
  }
}

TEST(EndpointExpansion, VersionEncoding) {
  EXPECT_EQ(encode_version_for_url("1.0.0+abc"), "1.0.0%2Babc");
  EXPECT_EQ(encode_version_for_url("1.0.0-a.b"), "1.0.0-a.b");
  // The length is given explicitly because the text starts with a NUL, which would otherwise yield
  // an empty string. Control bytes and non-ASCII bytes are encoded one by one in uppercase hex, so
  // the two-byte ü becomes %C3%BC, while the space and the tilde pass through.
  EXPECT_EQ(encode_version_for_url(std::string("\0a\x01\x1f\x7f ~\xc3\xbc", 9)),
            "%00a%01%1F%7F ~%C3%BC");
}

// The same rules as the endpoint loop's, for a body that is already whole.
TEST(ManifestBody, CapsDepthAndJson) {
  EXPECT_TRUE(parse_manifest_body(R"({"version":"0.2.0"})"));
  // Two bytes of braces bring this to exactly `kMaxManifestBytes`, the largest body accepted. The
  // first refused case below has one more space and so is one byte over. Leading whitespace is
  // valid JSON, so size alone decides.
  EXPECT_TRUE(parse_manifest_body(std::string(kMaxManifestBytes - 2, ' ') + "{}"));
  const std::vector<std::pair<std::string, UpdateErrorKind>> refused = {
      {std::string(kMaxManifestBytes - 1, ' ') + "{}", UpdateErrorKind::body_too_large},
      {std::string(kMaxManifestDepth + 1, '[') + std::string(kMaxManifestDepth + 1, ']'),
       UpdateErrorKind::not_json},
      {"", UpdateErrorKind::not_json},
      {"{\"version\":", UpdateErrorKind::not_json},
  };
  for (const auto& [body, kind] : refused) {
    const auto r = parse_manifest_body(body);
    // Only the start of the body is printed, since some of these bodies are as large as the cap.
    ASSERT_FALSE(r) << body.substr(0, 40);
    EXPECT_EQ(r.error().kind, kind);
  }
}

TEST(ManifestDepth, CountsBracketsOutsideStrings) {
  // Brackets inside strings must not count, which requires following escapes. In the fourth case
  // `\"` does not close the string, so the three brackets after it are text. In the fifth, `\\` is
  // a complete escape and the next quote does close it, so the nested arrays bring the depth to 3.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[","b":[]})", 2},
      {R"({"a":"\\","b":[[]]})", 3},
      {"5", 0},
      {std::string(100, '[') + std::string(100, ']'), 11},  // stops counting past the limit
  };
  // With a limit of 10, the hundred brackets give 11. One past the limit is enough to tell "too
  // deep" from "exactly at the limit" without scanning the rest.
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_nesting_depth(text, 10), depth) << text;
}

TEST(CheckContextFromConfig, BuiltFromTheProductConfiguration) {
  auto config = config::build_app_config();
  ASSERT_TRUE(config);
  UpdaterSettings settings;
  settings.pubkey = "key";
  const CheckContext c = make_check_context(*config, settings, kTarget, {"--x"});
  // The version and name come from the built product configuration, so these literals must change
  // along with it. The headers, timeout and proxy checked below start out unset and are left for
  // the caller to fill in.
  EXPECT_EQ(c.current_version.text(), "0.1.0");
  EXPECT_EQ(c.app_name, "Korvaset");
  EXPECT_EQ(c.settings.pubkey, "key");
  EXPECT_EQ(c.args, std::vector<std::string>{"--x"});
  EXPECT_TRUE(c.headers.empty());
  EXPECT_FALSE(c.timeout);
  EXPECT_FALSE(c.proxy);
  EXPECT_FALSE(c.no_proxy);
}

}  // namespace
}  // namespace korvaset::updater
