// The shared update scenarios (tests/data/update_scenarios) through the shell's own update path:
// the check, then download, signature check and placing with the real file-system pieces; only
// the network is a stand-in and the installer is not started. korvaset-release verify must reach
// the same verdicts on the same scenarios (tests/release/test_verify.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "minisign_signer.hpp"
#include "updater/archive.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/package.hpp"

namespace korvaset::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kScenarios = fs::path(KORVASET_TESTDATA) / "update_scenarios";
// Server compares addresses with this exact text to pick the manifest; anything else gets the
// package.
constexpr std::string_view kEndpoint = "https://updates.korvaset.test/indir/masaustu.json";

// The update server: the manifest at the endpoint, the package at every other address.
class Server : public HttpClient {
 public:
  // Only references are kept, so both strings must outlive the client.
  Server(const std::string& manifest, const std::string& package)
      : manifest_(manifest), package_(package) {}
  UpdateResult<StreamResult> stream(const std::string& url, const Headers&,
                                    const StreamHandlers& handlers) override {
    // Plays a complete download: the head first, then the whole body as one chunk, or no chunk if
    // it is empty. The flag in the result is true when a handler stopped the transfer by returning
    // false.
    const std::string& body = url == kEndpoint ? manifest_ : package_;
    ResponseHead head{200, {}, url};
    if (!handlers.on_head(head)) return StreamResult{head, true};
    if (!body.empty() && !handlers.on_chunk(body)) return StreamResult{head, true};
    return StreamResult{head, false};
  }

 private:
  const std::string& manifest_;
  const std::string& package_;
};

// Fills in the signature wherever a string value is exactly the placeholder, at any depth of
// arrays and objects. Object keys and strings that merely contain it stay unchanged.
void replace_signature(json& value, const std::string& signature) {
  if (value.is_string() && value.get_ref<const std::string&>() == "{signature}") value = signature;
  if (value.is_structured()) {
    for (auto& item : value) replace_signature(item, signature);
  }
}

// The wording must match the "expect" entries of the scenario file, which are compared as plain
// text.
std::string verdict_of(const UpdateError& e) {
  return "fail " + std::string(to_string(e.kind));
}

TEST(SharedUpdateScenarios, TheShellsUpdatePathReachesEachVerdict) {
  const json doc = json::parse(test_support::read_file(kScenarios / "scenarios.json"));
  const fs::path dir = fs::path(testing::TempDir()) / "update-scenarios";
  // Clears what an interrupted earlier run may have left, so that keys and folders start afresh.
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  test_support::MinisignSigner signer(dir);
  // Only "release" goes into the settings below; a scenario that signs with "other" uses a key the
  // shell does not hold.
  ASSERT_TRUE(signer.make_key("release") && signer.make_key("other")) << signer.error();
  auto config = config::build_app_config();
  ASSERT_TRUE(config);

  // A floor on the count, so that a file that lost its scenarios cannot pass by running nothing.
  ASSERT_GE(doc["scenarios"].size(), 20u);
  for (const json& s : doc["scenarios"]) {
    SCOPED_TRACE(s["name"].get<std::string>());
    const std::string original =
        test_support::read_file(kScenarios / s["package"].get<std::string>());
    const json& how = s["sign"];
    auto signature =
        signer.sign(how["key"].get<std::string>(), original,
                    how["trusted_comment"].get<std::string>(), how.value("legacy", false));
    ASSERT_TRUE(signature) << signer.error();
    std::string package = original;
    const std::string tamper = s.value("tamper", "");
    // The signature was made over the original, so this flipped bit breaks it while the package
    // keeps its length.
    if (tamper == "package") package[package.size() / 2] ^= 0x01;
    if (tamper == "trusted_comment") {
      auto lines = test_support::signature_lines(*signature);
      // Index 2 is the trusted comment line; the signatures around it stay as they were.
      lines.at(2) += "\tedited";
      signature = test_support::signature_from_lines(lines);
    }

    std::string manifest;
    if (s.contains("manifest")) {
      // A copy, so that the parsed document keeps its placeholders.
      json m = s["manifest"];
      replace_signature(m, *signature);
      manifest = m.dump();
    } else {
      // Raw text goes out as written, which allows manifests that are not valid JSON.
      manifest = s["manifest_text"].get<std::string>();
    }
    if (const std::size_t pad = s.value("pad_manifest_to", 0u); pad > manifest.size()) {
      // JSON ignores leading spaces, so only the size changes: a 100-byte manifest padded to 150
      // gets 50 of them.
      manifest.insert(0, pad - manifest.size(), ' ');
    }

    UpdaterSettings settings;
    settings.endpoints = {*base::parse_url(kEndpoint)};
    settings.pubkey = signer.pubkey("release");
    const auto target = target_of_key(s["target"].get<std::string>());
    ASSERT_TRUE(target);
    CheckContext context = make_check_context(*config, settings, *target, {});
    // Replaces the version with the scenario's own, so the verdict does not hang on the version of
    // the build under test.
    context.current_version = *base::parse_version(s["current"].get<std::string>());
    // Captures by reference, so the check and the later download see the same manifest and
    // package.
    const HttpClientFactory server =
        [&](const HttpClientOptions&) -> UpdateResult<std::unique_ptr<HttpClient>> {
      return std::make_unique<Server>(manifest, package);
    };

    std::string verdict;
    auto outcome = check_for_update(
        context, {server, [] { return Result<std::string>("/opt/korvaset/korvaset"); }});
    // The outcome has three forms: an error, success without an update, and success with one. Only
    // the last goes on to the installation.
    if (!outcome) {
      verdict = verdict_of(outcome.error());
    } else if (!outcome->has_value()) {
      verdict = "no update";
    } else {
      bool started = false;
      InstallPlatform platform;
      platform.make_client = server;
      platform.runnable_kinds = package_kinds_installed_on(target->os);
      // The random suffix keeps scenarios apart, and everything lies under dir, which is removed
      // at the end.
      platform.create_folder = [&](std::string_view prefix) -> UpdateResult<fs::path> {
        const fs::path folder = dir / "tmp" / (std::string(prefix) + random_alphanumerics(6));
        fs::create_directory(folder);
        return folder;
      };
      platform.write_file = &write_new_file;
      platform.extract_zip = &extract_stored_zip;
      platform.remove_folder = &remove_update_folder;
      platform.open_installer = [&](const LaunchCommand&) -> UpdateResult<void> {
        started = true;
        return {};
      };
      // Both ways of launching share one recorder, so started is set whichever the package kind
      // calls for.
      platform.install_package = platform.open_installer;
      platform.restart = [](const std::vector<std::string>&) -> UpdateResult<void> { return {}; };
      // Does nothing, so the test process carries on to the next scenario.
      platform.exit = [](int) {};
      // The scenario's stand-in for the build's download limit, whatever the build.
      if (s.contains("max_package_bytes")) {
        platform.package_byte_limit = s["max_package_bytes"].get<std::uint64_t>();
      }
      auto installed = install_update(
          **outcome, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, platform);
      verdict = installed ? "offer " + (*outcome)->version : verdict_of(installed.error());
      // The installer must be started exactly when success is reported, so a refused package may
      // not have reached it.
      EXPECT_EQ(started, installed.has_value());
    }
    // A mismatch does not end the loop; the remaining scenarios still run, and the trace names the
    // one that failed.
    EXPECT_EQ(verdict, s["expect"].get<std::string>());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvaset::updater
