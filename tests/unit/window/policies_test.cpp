/*
 * Checks the decisions a window makes about navigation, new windows and downloads, and the script
 * that marks the desktop program to a page. The navigation cases and their settings come from a
 * JSON table read at run time, while the other tests carry their rows inline. Each policy is built
 * with a callback that only records what it is given, so a hand-off or a reveal shows up as a list
 * entry and nothing is really opened.
 */
#include "window/policies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace korvaset::window {
namespace {

// The case table is shared with the Windows program's test under Wine
// (tests/windows/test_webview_win32.py), which runs it through the runtime's events.
nlohmann::json policy_table() {
  // The macro must be a string literal, as it is joined to the path at compile time. Reading from
  // the source tree makes the test independent of the working directory. If the file cannot be
  // opened, parse throws on the empty input.
  std::ifstream in(KORVASET_SOURCE_DIR "/tests/support/navigation_policy.json");
  return nlohmann::json::parse(in);
}

// The hosts come from the same file as the cases, so the two cannot drift apart. at() throws when
// a key is missing instead of leaving a field empty.
PolicySettings settings() {
  const auto table = policy_table();
  const auto& s = table.at("settings");
  PolicySettings out;
  out.local_scheme = s.at("local_scheme");
  out.local_host = s.at("local_host");
  out.app_host = s.at("app_host");
  out.auth_host_suffix = s.at("auth_host_suffix");
  return out;
}

struct NavigationCase {
  std::string address;
  bool allowed;
  bool handed_off;  // only meaningful when refused
};

// A case is an array read by position: address, allowed, handed off. The groups are flattened, in
// file order.
std::vector<NavigationCase> navigation_cases() {
  std::vector<NavigationCase> cases;
  // Kept in a named local because the loop below walks a reference into it; a temporary table
  // could be destroyed before the loop ran.
  const auto table = policy_table();
  for (const auto& group : table.at("groups"))
    for (const auto& c : group.at("cases")) cases.push_back({c.at(0), c.at(1), c.at(2)});
  return cases;
}

// Names a case by its address in test names and failure messages.
void PrintTo(const NavigationCase& c, std::ostream* os) {
  *os << c.address;
}

class NavigationPolicy : public testing::TestWithParam<NavigationCase> {};

// Checks the returned decision and the side effect together: an allowed address must not be opened
// outside as well, whatever its third column says.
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
    // What is handed off is the normalised form of the parsed address, which can differ from the
    // text in the table.
    EXPECT_EQ(opened[0], url->href());
  }
}

// The table is read while the tests are being registered, before any of them runs, so an
// unreadable file stops the whole program rather than failing one case.
INSTANTIATE_TEST_SUITE_P(Table, NavigationPolicy, testing::ValuesIn(navigation_cases()));

// Guards against a table that shrinks until an outcome goes untested. The suite name does not
// clash with the parameterised tests, which run as Table/NavigationPolicy.
TEST(NavigationPolicy, TheTableCoversEveryOutcome) {
  const auto cases = navigation_cases();
  auto count = [&](bool allowed, bool handed_off) {
    return std::count_if(cases.begin(), cases.end(), [&](const NavigationCase& c) {
      // For allowed cases the hand-off column is ignored, so the second argument of count(true,
      // false) has no effect.
      return c.allowed == allowed && (allowed || c.handed_off == handed_off);
    });
  };
  EXPECT_GE(count(true, false), 10);
  EXPECT_GE(count(false, true), 10);
  EXPECT_GE(count(false, false), 3);
}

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

// The answer is deny in every row, and only the hand-off differs: web, mail and telephone
// addresses go out, while about:, file: and data: are dropped without a word.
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

// A reveal needs all three: the finished stage, success and a path. The second row has a path but
// is only requested, so it must not be revealed.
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
    // Copied before the call so that a policy which changed the path through the event would be
    // noticed.
    auto before = e.path;
    // True comes back even for a failed download, so the result says nothing about whether the
    // file was revealed.
    EXPECT_TRUE(policy(e));
    EXPECT_EQ(e.path, before);  // the destination is left to the web view
    // Must stop the test on a wrong count, because the element is read by index below.
    ASSERT_EQ(revealed.size(), c.revealed ? 1u : 0u);
    if (c.revealed) {
      EXPECT_EQ(revealed[0], c.path->string());
    }
  }
}

// The version lands inside a JavaScript string literal, so a page reads it as text.
TEST(DesktopMarker, CarriesTheVersion) {
  EXPECT_EQ(desktop_marker_script("0.1.0"), "window.__KV_DESKTOP='0.1.0';");
}

}  // namespace
}  // namespace korvaset::window
