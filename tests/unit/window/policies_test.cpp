#include "window/policies.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvaset::window {
namespace {

PolicySettings settings() {
  PolicySettings s;
  s.local_scheme = "korvaset";
  s.local_host = "korvaset.localhost";
  s.app_host = "app.korvaset.com";
  s.auth_host_suffix = ".supabase.co";
  return s;
}

struct NavigationCase {
  const char* address;
  bool allowed;
  bool handed_off;  // only meaningful when refused
};

// Names a case by its address in test names and failure messages.
void PrintTo(const NavigationCase& c, std::ostream* os) {
  *os << c.address;
}

class NavigationPolicy : public testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationPolicy, DecidesAndHandsOff) {
  const auto& c = GetParam();
  auto url = base::parse_url(c.address);
  ASSERT_TRUE(url) << c.address;
  std::vector<std::string> opened;
  auto policy = navigation_policy(settings(), [&](const std::string& a) { opened.push_back(a); });
  EXPECT_EQ(policy(*url), c.allowed) << c.address;
  if (c.allowed || !c.handed_off) {
    EXPECT_TRUE(opened.empty()) << c.address;
  } else {
    ASSERT_EQ(opened.size(), 1u) << c.address;
    EXPECT_EQ(opened[0], url->href());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NavigationPolicy,
    testing::Values(
        // The start page and the hosted application, with and without decorations.
        NavigationCase{"http://korvaset.localhost/index.html", true, false},
        NavigationCase{"https://korvaset.localhost:8443/x?y#z", true, false},
        NavigationCase{"korvaset://localhost/index.html", true, false},
        NavigationCase{"https://app.korvaset.com/giris", true, false},
        NavigationCase{"http://app.korvaset.com/", true, false},
        NavigationCase{"https://user:pw@app.korvaset.com:444/a?b=c#d", true, false},
        NavigationCase{"https://APP.Korvaset.COM/bugun", true, false},  // hosts parse lower-case
        // Look-alikes of appHost.
        NavigationCase{"https://app.korvaset.com.evil.net/", false, true},
        NavigationCase{"https://xapp.korvaset.com/", false, true},
        NavigationCase{"https://korvaset.com/", false, true},
        NavigationCase{"https://evil.net/?app.korvaset.com", false, true},
        NavigationCase{"https://app.korvaset.com@evil.net/", false, true},
        // Authentication pages: the exact "/auth/" prefix on a host under the suffix.
        NavigationCase{"https://proj.supabase.co/auth/", true, false},
        NavigationCase{"https://proj.supabase.co/auth/v1/authorize?provider=google", true, false},
        NavigationCase{"http://proj.supabase.co:8080/auth/x", true, false},
        NavigationCase{"https://proj.supabase.co/auth", false, true},
        NavigationCase{"https://proj.supabase.co/AUTH/v1", false, true},
        NavigationCase{"https://proj.supabase.co/", false, true},
        NavigationCase{"https://proj.supabase.co/rest/v1/auth/", false, true},
        NavigationCase{"https://supabase.co/auth/", false, true},
        NavigationCase{"https://proj.supabase.com/auth/", false, true},
        NavigationCase{"https://proj.supabase.co.evil.net/auth/", false, true},
        // Schemes allowed without a host test.
        NavigationCase{"about:blank", true, false},
        NavigationCase{"data:text/html,hi", true, false},
        NavigationCase{"blob:https://app.korvaset.com/6b3b0c1e", true, false},
        // Mail and telephone go to their handlers; other schemes are refused silently.
        NavigationCase{"mailto:destek@korvaset.com", false, true},
        NavigationCase{"tel:+905551112233", false, true},
        NavigationCase{"file:///etc/passwd", false, false},
        NavigationCase{"ftp://example.org/x", false, false},
        NavigationCase{"javascript:alert(1)", false, false},
        NavigationCase{"ws://app.korvaset.com/socket", false, false}));

TEST(NavigationPolicy, RefusesAnEmptyScheme) {
  base::Url url;  // a parsed address always has a scheme; a default one has none
  std::vector<std::string> opened;
  EXPECT_FALSE(navigation_policy(settings(), [&](auto& a) { opened.push_back(a); })(url));
  EXPECT_TRUE(opened.empty());
}

struct NewWindowCase {
  const char* address;
  bool handed_off;
};

TEST(NewWindowPolicy, AlwaysDeniesAndHandsOffAllButAbout) {
  const NewWindowCase cases[] = {
      {"https://example.org/page", true},
      {"https://app.korvaset.com/giris", true},  // even an address the window may load
      {"mailto:a@b.c", true},
      {"tel:123", true},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"file:///tmp/x", false},
      {"data:text/plain,x", false},
  };
  for (const auto& c : cases) {
    auto url = base::parse_url(c.address);
    ASSERT_TRUE(url) << c.address;
    std::vector<std::string> opened;
    auto policy = new_window_policy([&](const std::string& a) { opened.push_back(a); });
    EXPECT_EQ(policy(*url), framework::NewWindowAnswer::deny) << c.address;
    EXPECT_EQ(opened.size(), c.handed_off ? 1u : 0u) << c.address;
  }
}

TEST(DownloadPolicy, RevealsOnlyASuccessfulFinishedDownloadWithAPath) {
  using Stage = framework::DownloadEvent::Stage;
  struct Case {
    Stage stage;
    bool success;
    std::optional<std::filesystem::path> path;
    bool revealed;
  };
  const Case cases[] = {
      {Stage::requested, false, std::nullopt, false},
      {Stage::requested, false, "/home/u/Downloads/a.pdf", false},
      {Stage::finished, true, "/home/u/Downloads/a.pdf", true},
      {Stage::finished, false, "/home/u/Downloads/a.pdf", false},
      {Stage::finished, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> revealed;
    auto policy = download_policy([&](const std::string& p) { revealed.push_back(p); });
    framework::DownloadEvent e;
    e.stage = c.stage;
    e.success = c.success;
    e.path = c.path;
    auto before = e.path;
    EXPECT_TRUE(policy(e));
    EXPECT_EQ(e.path, before);  // the destination is left to the web view
    ASSERT_EQ(revealed.size(), c.revealed ? 1u : 0u);
    if (c.revealed) {
      EXPECT_EQ(revealed[0], c.path->string());
    }
  }
}

TEST(DesktopMarker, CarriesTheVersion) {
  EXPECT_EQ(desktop_marker_script("0.1.0"), "window.__KV_DESKTOP='0.1.0';");
}

}  // namespace
}  // namespace korvaset::window
