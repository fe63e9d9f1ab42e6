/*
 * Checks how a request to open an address is decided and carried out. Entries come from raw JSON
 * or from a resolved permission set, and the decision matches an address and an optional program
 * name against the denied and allowed lists. The earlier tests call these functions directly. The
 * fixture tests at the end send a page's request through the framework's endpoint on a manual
 * loop, where a recording function stands in for the real opener, so no program is started. That
 * function runs on another thread, so the record it shares with the tests is guarded by a mutex.
 */
#include "opener/open_url.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "../support/manual_loop.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "opener/facility.hpp"

namespace korvaset::opener {
namespace {

using nlohmann::json;
using Program = std::optional<std::string>;

// The set is resolved on the first call and kept for the rest of the process. Tests share the one
// object, so it is handed out as const.
const UrlEntries& default_entries() {
  // What granting the facility's default set would give: its four address entries.
  static const UrlEntries entries = [] {
    auto set = config::resolve_permissions(config::permission_catalogue(),
                                           {config::Grant{"opener:default", {"main"}}});
    EXPECT_TRUE(set) << set.error().message;
    auto e = url_entries(*set);
    EXPECT_TRUE(e) << e.error().message;
    return *e;
  }();
  return entries;
}

// Denied entries come first, then allowed ones. Both parameters have the same type, so swapped
// arguments would compile and turn a test's meaning around. A list that does not compile records a
// failure and is replaced by an empty one, so the error is never dereferenced.
UrlEntries entries_of(std::vector<json> denied, std::vector<json> allowed) {
  auto d = compile_url_entries(denied);
  auto a = compile_url_entries(allowed);
  EXPECT_TRUE(d && a);
  return {d ? *d : std::vector<UrlEntry>{}, a ? *a : std::vector<UrlEntry>{}};
}

// Keeps the list order, so one equality checks both content and order. Program rules are dropped
// here and have to be tested through decide_open_url.
std::vector<std::string> patterns(const std::vector<UrlEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.pattern.pattern());
  return out;
}

TEST(OpenUrlDecision, TheFourDefaultEntries) {
  ASSERT_EQ(patterns(default_entries().allowed),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(default_entries().denied.empty());
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.korvaset.test/", true},
      {"https://app.korvaset.test/yol/alt?sorgu=1&b=%C3%BC#bolum", true},
      {"https://www.example.org:8443/a/b/c.html?x=y#", true},
      {"https://[::1]/", true},
      {"http://example.org/", true},
      {"http://example.org/indir?dosya=rapor.csv#son", true},
      {"mailto:destek@korvaset.test", true},
      {"mailto:destek@korvaset.test?subject=Merhaba%20d%C3%BCnya&body=x#f", true},
      {"mailto:", true},
      {"tel:+905551112233", true},
      {"tel:+90-555-111-22-33;ext=12", true},
      {"ftp://example.org/dosya.txt", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"about:blank", false},
      {"korvaset://localhost/index.html", false},
      {"sms:+905551112233", false},
      {"httpx://example.org/", false},
      {"https:example.org", false},
      {"mailto", false},
      {"", false},
      // The patterns are case-sensitive and anchored: only parsed (lower-case) schemes at the
      // very start match.
      {"HTTPS://example.org/", false},
      {"Mailto:destek@korvaset.test", false},
      {" https://example.org/", false},
      {"view-source:https://example.org/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto decided = decide_open_url(default_entries(), c.url, std::nullopt);
    EXPECT_EQ(decided.has_value(), c.allowed);
    // The error is read only when the request really was refused. A wrong outcome has already been
    // reported by the line above, and a result that holds a value has no error to read.
    if (!c.allowed && !decided) {
      EXPECT_EQ(decided.error().message, std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(OpenUrlDecision, NamingAProgramIsRefusedByTheDefaultsAndTheTextSaysWhich) {
  // The first two addresses match a default entry and are refused only because a program is named.
  // The third matches none, yet its text has the same form, so the message does not tell the two
  // reasons apart.
  for (const char* url :
       {"https://example.org/a?b#c", "mailto:destek@korvaset.test", "ftp://example.org/"}) {
    SCOPED_TRACE(url);
    auto decided = decide_open_url(default_entries(), url, "firefox");
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().message,
              std::string("Not allowed to open url ") + url + " with firefox");
  }
  // The program name is appended as given, without quotes, even when it contains a space.
  EXPECT_EQ(open_url_refusal("tel:1", std::nullopt), "Not allowed to open url tel:1");
  EXPECT_EQ(open_url_refusal("tel:1", "x y"), "Not allowed to open url tel:1 with x y");
}

TEST(OpenUrlDecision, ProgramRules) {
  struct Case {
    const char* name;
    json entry;
    Program program;
    bool allowed;
  };
  // The address pattern is the same throughout, so only "app" can change the outcome. Absent or
  // null accepts requests that name no program, true accepts both kinds, false accepts neither,
  // and a text accepts exactly that name and not a request without one.
  const json absent = {{"url", "https://*"}};
  const json null_rule = {{"url", "https://*"}, {"app", nullptr}};
  const json any = {{"url", "https://*"}, {"app", true}};
  const json never = {{"url", "https://*"}, {"app", false}};
  const json named = {{"url", "https://*"}, {"app", "firefox"}};
  const Case cases[] = {
      {"absent, none", absent, std::nullopt, true},
      {"absent, named", absent, "firefox", false},
      {"null counts as absent", null_rule, "firefox", false},
      {"true, none", any, std::nullopt, true},
      {"true, named", any, "chromium", true},
      {"false, none", never, std::nullopt, false},
      {"false, named", never, "firefox", false},
      {"name, same", named, "firefox", true},
      {"name, other", named, "chromium", false},
      {"name, case differs", named, "Firefox", false},
      {"name, none", named, std::nullopt, false},
      {"name, empty", named, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        decide_open_url(entries_of({}, {c.entry}), "https://example.org/", c.program).has_value(),
        c.allowed);
  }
}

TEST(OpenUrlDecision, DeniedEntriesWinOverAllowedOnes) {
  // The single allowed entry accepts every https address with or without a program, so each
  // refusal below has to come from one of the three denied entries.
  const auto entries = entries_of({{{"url", "https://evil.example/*"}},
                                   {{"url", "*"}, {"app", "evil"}},
                                   {{"url", "https://*"}, {"app", false}}},
                                  {{{"url", "https://*"}, {"app", true}}});
  struct Case {
    const char* url;
    Program program;
    bool allowed;
  };
  const Case cases[] = {
      {"https://evil.example/x", std::nullopt, false},
      // Denied entries follow the same program rules: one without a rule covers only
      // requests that name no program.
      {"https://evil.example/x", "firefox", true},
      {"https://good.example/x", std::nullopt, true},
      {"https://good.example/x", "firefox", true},
      // A denied entry applies only when its program rule accepts the request too.
      {"https://good.example/x", "evil", false},
      // "app": false on a denied entry denies nothing.
      {"https://evil.example.org/", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.program.value_or("-"));
    auto decided = decide_open_url(entries, c.url, c.program);
    EXPECT_EQ(decided.has_value(), c.allowed);
    if (!decided) {
      EXPECT_EQ(decided.error().message, open_url_refusal(c.url, c.program));
    }
  }
}

TEST(OpenUrlEntries, RequestLevelFirstThenFacilityLevelAndNothingElse) {
  // The set is filled by hand so that decoys can sit under a neighbouring command and another
  // facility. If the lookup picked them up, their "wrong-" patterns would appear in the lists
  // compared below.
  config::PermissionSet set;
  set.command_scopes["plugin:opener|open_url"] = {{{"url", "mailto:*"}}};
  set.command_scopes["plugin:opener|reveal_item_in_dir"] = {{{"url", "wrong-command:*"}}};
  // The path entry shares this level but has no "url" key. It is left out without an error, which
  // is why only "tel:*" from here reaches the allowed list.
  set.global_scopes["opener"] = {{{"path", "$HOME/**"}}, {{"url", "tel:*"}}};
  set.global_scopes["dialog"] = {{{"url", "wrong-namespace:*"}}};
  set.denied_command_scopes["plugin:opener|open_url"] = {{{"url", "mailto:root@*"}}};
  set.denied_global_scopes["opener"] = {{{"url", "tel:112"}}};
  auto entries = url_entries(set);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(patterns(entries->allowed), (std::vector<std::string>{"mailto:*", "tel:*"}));
  EXPECT_EQ(patterns(entries->denied), (std::vector<std::string>{"mailto:root@*", "tel:112"}));
  EXPECT_TRUE(decide_open_url(*entries, "tel:+905551112233", std::nullopt));
  // "tel:112" matches both the allowed "tel:*" and the denied "tel:112", and the denied entry
  // decides. The longer number above matches only the allowed one.
  EXPECT_FALSE(decide_open_url(*entries, "tel:112", std::nullopt));
  EXPECT_FALSE(decide_open_url(*entries, "mailto:root@korvaset.test", std::nullopt));
  EXPECT_FALSE(decide_open_url(*entries, "wrong-command:x", std::nullopt));
}

TEST(OpenUrlEntries, ScopesGrantedThroughTheCatalogueReachTheirLevel) {
  // Held by value, so the permissions added below stay within this test.
  config::Catalogue catalogue = config::permission_catalogue();
  auto& opener = catalogue.at("opener");
  // This permission names a command, so its scopes belong to that command. The next one names
  // none, so its scope applies to the whole facility.
  opener.permissions["allow-open-url-mail"] = {
      "allow-open-url-mail", {"open_url"}, {}, {{{"url", "mailto:*"}}}, {{{"url", "mailto:x@*"}}}};
  opener.permissions["deny-tel-emergency"] = {
      "deny-tel-emergency", {}, {}, {}, {{{"url", "tel:112"}}}};
  // The permission tied to open_url is granted last, yet its patterns lead both lists below: the
  // level sets the order, not the sequence of grants. "mailto:*" appears twice because both levels
  // supply it and duplicates are kept.
  auto set = config::resolve_permissions(catalogue,
                                         {config::Grant{"opener:allow-default-urls", {"main"}},
                                          config::Grant{"opener:deny-tel-emergency", {"main"}},
                                          config::Grant{"opener:allow-open-url-mail", {"main"}}});
  ASSERT_TRUE(set) << set.error().message;
  auto entries = url_entries(*set);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(patterns(entries->allowed),
            (std::vector<std::string>{"mailto:*", "mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(patterns(entries->denied), (std::vector<std::string>{"mailto:x@*", "tel:112"}));
}

TEST(OpenUrlEntries, MalformedEntriesFailRatherThanBeingSkipped) {
  // "[z-a]" is a range that runs backwards, so the pattern itself is invalid. The last case is a
  // bare text instead of an object and has to fail even though that text would be a valid pattern.
  const json bad[] = {
      {{"url", 5}},
      {{"url", ""}},
      {{"url", "https://[z-a]"}},
      {{"url", "https://*"}, {"app", 3}},
      {{"url", "https://*"}, {"app", json::array({"firefox"})}},
      "https://*",
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry.dump());
    EXPECT_FALSE(compile_url_entries(std::vector<json>{entry}));
    config::PermissionSet set;
    // The entry is placed among the denied ones because skipping it there would quietly allow more
    // than was configured. The whole lookup has to fail instead.
    set.denied_global_scopes["opener"] = {entry};
    EXPECT_FALSE(url_entries(set));
  }
}

TEST(OpenUrlEntries, TheProductGrantsNoAddressAtAll) {
  auto config = config::build_app_config();
  ASSERT_TRUE(config) << config.error().message;
  auto entries = url_entries(config->permission_set);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->allowed.empty());
  EXPECT_TRUE(entries->denied.empty());
  // With both lists empty the answer is a refusal: an address needs a matching allowed entry, and
  // the absence of a denied one is not enough.
  EXPECT_FALSE(decide_open_url(*entries, "https://example.org/", std::nullopt));
}

// The handler as a page reaches it: through the framework's endpoint, with the permission test
// passed by a grant of the facility's default set to the local origin.
class OpenUrlCommand : public testing::Test {
 protected:
  struct Opened {
    std::string url;
    Program program;
    std::thread::id thread;
  };

  void SetUp() override {
    framework::Facility f;
    f.id = facility_id;
    f.setup = [](framework::AppHandle& app) { return prepare_open_url(app); };
    f.commands[open_url_command_name] =
        open_url_command([this](const std::string& url, const Program& program) -> Result<void> {
          std::lock_guard lock(mutex);
          opened.push_back({url, program, std::this_thread::get_id()});
          if (url.starts_with("tel:"))
            return fail("No application is registered as handling this file");
          return {};
        });
    auto built = testing_support::build_on_manual_loop({"opener:default"}, {std::move(f)});
    ASSERT_TRUE(built) << built.error().message;
    // This pointer does not own the loop. The platform was handed to the application's builder, so
    // the application has to be kept for as long as the loop is used.
    loop = built->loop;
    app.emplace(std::move(built->app));
  }

  // Plays the page: sends the arguments and blocks until the reply arrives. The promise cannot be
  // copied, so the reply callback holds it through a shared pointer, which also keeps it alive if
  // the wait runs out. Posted tasks are not drained here, so a reply that depended on one would
  // never come.
  framework::CommandResult call(const json& args) {
    auto result = std::make_shared<std::promise<framework::CommandResult>>();
    auto future = result->get_future();
    loop->endpoint()(
        "plugin:opener|open_url", {"main", "test://localhost"},
        [&]() -> Result<std::string> { return args.dump(); },
        [result](framework::CommandResult r) { result->set_value(std::move(r)); });
    // Guards against a hang only; the answer comes from a worker as soon as it has run.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  testing_support::ManualLoop* loop = nullptr;
  std::optional<framework::App> app;
  std::mutex mutex;
  std::vector<Opened> opened;
};

TEST_F(OpenUrlCommand, AllowedAddressOpensOnAWorkerAndAnswersNull) {
  auto r = call({{"url", "https://example.org/a?b=1#c"}});
  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, json(nullptr));
  // Reading takes the same lock the worker holds while it writes.
  std::lock_guard lock(mutex);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].url, "https://example.org/a?b=1#c");
  EXPECT_FALSE(opened[0].program);
  EXPECT_NE(opened[0].thread, std::this_thread::get_id());
}

TEST_F(OpenUrlCommand, TheSystemsErrorTextGoesBackToThePage) {
  // A null "with" counts as no program. Taken as a name it would be refused, and taken as a wrong
  // type it would give the malformed-request text, so neither would reach the opener's error.
  auto r = call({{"url", "tel:+905551112233"}, {"with", nullptr}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "No application is registered as handling this file");
}

TEST_F(OpenUrlCommand, RefusedAndMalformedRequestsOpenNothing) {
  struct Case {
    json args;
    std::string error;
  };
  // The first two requests are well formed and refused by the default entries. The other three
  // fail on the shape of their arguments, and the last of them does so although its address is
  // allowed.
  const Case cases[] = {
      {{{"url", "ftp://example.org/"}}, "Not allowed to open url ftp://example.org/"},
      {{{"url", "https://example.org/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.org/ with firefox"},
      {json::object(), "open_url needs a url text"},
      {{{"url", 42}}, "open_url needs a url text"},
      {{{"url", "https://example.org/"}, {"with", true}}, "open_url's with must be a program name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = call(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace korvaset::opener
