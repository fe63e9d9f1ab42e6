/*
 * Checks how parse_updater_settings turns the updater section of the configuration into typed
 * settings. Most cases feed it JSON written in the test: absent and null keys must give the
 * defaults, a full section must have its values carried over, and malformed or insecure sections
 * must fail with bad_settings. The last case takes its section from build_app_config, which ties
 * the parser to the configuration the program itself builds. The cases share no state and can run
 * in any order.
 */
#include "updater/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace korvaset::updater {
namespace {

using nlohmann::json;

// An empty object, a null section and keys set to null must all parse alike. The insecure flags
// default to off, so leaving a key out does not loosen a transport or certificate check.
TEST(UpdaterSettings, DefaultsForAbsentAndNullKeys) {
  for (const json& section :
       {json::object(), json(nullptr),
        json{{"endpoints", nullptr}, {"windows", nullptr}, {"allowDowngrades", nullptr}}}) {
    auto s = parse_updater_settings(section);
    // The assertion has to come before s is dereferenced; the streamed message is evaluated only
    // on failure, when s does hold an error.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s->endpoints.empty());
    EXPECT_EQ(s->pubkey, "");
    EXPECT_EQ(s->install_mode, InstallMode::passive);
    EXPECT_TRUE(s->installer_args.empty());
    EXPECT_FALSE(s->dangerous_insecure_transport_protocol);
    EXPECT_FALSE(s->dangerous_accept_invalid_certs);
    EXPECT_FALSE(s->dangerous_accept_invalid_hostnames);
    EXPECT_FALSE(s->require_signed_version);
    EXPECT_FALSE(s->allow_downgrades);
  }
}

// The second endpoint is plain http and gets through only because
// dangerousInsecureTransportProtocol is true in the same section. The unknown key somethingElse
// must not make the parse fail.
TEST(UpdaterSettings, EveryKeyIsRead) {
  auto s = parse_updater_settings(json::parse(R"({
      "endpoints": ["https://a.test/m.json", "http://b.test/{{target}}/m.json?v={{current_version}}"],
      "pubkey": "cHVia2V5",
      "windows": {"installMode": "basicUi", "installerArgs": ["/D=C:\\K", "x"]},
      "dangerousInsecureTransportProtocol": true,
      "dangerousAcceptInvalidCerts": true,
      "dangerousAcceptInvalidHostnames": true,
      "requireSignedVersion": true,
      "allowDowngrades": true,
      "somethingElse": 1})"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->endpoints.size(), 2u);
  EXPECT_EQ(s->endpoints[0].href(), "https://a.test/m.json");
  // The URL parser percent-encodes braces in the path but leaves them alone in the query, so a
  // search of href() for the literal {{target}} would find nothing here, while {{current_version}}
  // is still there as written.
  EXPECT_EQ(s->endpoints[1].href(),
            "http://b.test/%7B%7Btarget%7D%7D/m.json?v={{current_version}}");
  EXPECT_EQ(s->pubkey, "cHVia2V5");
  EXPECT_EQ(s->install_mode, InstallMode::basic_ui);
  // The JSON text sits in a raw literal, so its double backslash is JSON's escape; both sides come
  // to one backslash, /D=C:\K.
  EXPECT_EQ(s->installer_args, (std::vector<std::string>{"/D=C:\\K", "x"}));
  EXPECT_TRUE(s->dangerous_insecure_transport_protocol);
  EXPECT_TRUE(s->dangerous_accept_invalid_certs);
  EXPECT_TRUE(s->dangerous_accept_invalid_hostnames);
  EXPECT_TRUE(s->require_signed_version);
  EXPECT_TRUE(s->allow_downgrades);
}

// Each row carries one fault, so a row that parses points at the check that is gone. One bad
// endpoint refuses the whole section, even after a good one.
TEST(UpdaterSettings, RefusedSections) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http endpoint without the insecure flag", R"({"endpoints":["http://a.test/m.json"]})"},
      {"http endpoint with the flag false",
       R"({"endpoints":["http://a.test/m.json"],"dangerousInsecureTransportProtocol":false})"},
      {"second endpoint not https",
       R"({"endpoints":["https://a.test/m.json","ftp://a.test/m.json"]})"},
      {"relative endpoint", R"({"endpoints":["/indir/masaustu.json"]})"},
      {"endpoints not an array", R"({"endpoints":"https://a.test/m.json"})"},
      {"endpoint not a string", R"({"endpoints":[5]})"},
      {"flag not a boolean", R"({"allowDowngrades":"yes"})"},
      {"pubkey not a string", R"({"pubkey":1})"},
      {"windows not an object", R"({"windows":"passive"})"},
      {"unknown install mode", R"({"windows":{"installMode":"silent"}})"},
      {"install mode in other case", R"({"windows":{"installMode":"Passive"}})"},
      {"installer args not strings", R"({"windows":{"installerArgs":[1]}})"},
      {"section not an object", R"([])"},
  };
  for (const auto& [name, text] : cases) {
    auto s = parse_updater_settings(json::parse(text));
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().kind, UpdateErrorKind::bad_settings) << name;
  }
}

// Pins the built-in section: changing its endpoint path, its number of endpoints or its install
// mode means changing this test too.
TEST(UpdaterSettings, TheProductSectionHasOneHttpsEndpointAndPassiveMode) {
  auto config = config::build_app_config();
  ASSERT_TRUE(config);
  const json* section = config->facility("updater");
  ASSERT_NE(section, nullptr);
  auto s = parse_updater_settings(*section);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->endpoints[0].scheme, "https");
  EXPECT_EQ(s->endpoints[0].pathname(), "/indir/masaustu.json");
  EXPECT_EQ(s->install_mode, InstallMode::passive);
  EXPECT_FALSE(s->pubkey.empty());
}

}  // namespace
}  // namespace korvaset::updater
