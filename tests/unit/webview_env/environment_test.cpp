/*
 * Pins the texts shown when the WebView2 Runtime is missing, and checks how a window definition
 * becomes a web view environment with its browser arguments, data folder and cache folder.
 * environment_for takes the user folders as a Result, so a failed lookup can be handed in; it
 * counts as an error only when the window does not name a data directory itself.
 */
#include "webview_env/environment.hpp"

#include <gtest/gtest.h>

#include "webview_env/runtime.hpp"

namespace korvaset::webview_env {
namespace {

TEST(RuntimeMissing, MessageAndErrorTextsAreExact) {
  EXPECT_EQ(runtime_missing_message(),
            "Could not find the WebView2 Runtime.\n\n"
            "Make sure it is installed or download it from "
            "<A href=\"https://developer.microsoft.com/microsoft-edge/webview2/\">"
            "https://developer.microsoft.com/microsoft-edge/webview2/</A>\n\n"
            "You may have it installed on another user account, but it is not available for "
            "this one.");
  EXPECT_EQ(runtime_missing_error, "Could not find the webview runtime, make sure it is installed");
  EXPECT_EQ(runtime_missing_title, "Error");
}

// The order is fixed: disabled features, then autoplay, then the proxy. Each optional part brings
// its own leading space, so leaving one out leaves no double blank.
TEST(BrowserArgs, DefaultTextWithAutoplayAndProxy) {
  const std::string base = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
  EXPECT_EQ(default_browser_args(false, std::nullopt), base);
  EXPECT_EQ(default_browser_args(true, std::nullopt),
            base + " --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(default_browser_args(true, "http://proxy.local:3128"),
            base +
                " --autoplay-policy=no-user-gesture-required"
                " --proxy-server=http://proxy.local:3128");
  EXPECT_EQ(default_browser_args(false, "socks5://10.0.0.1:1080"),
            base + " --proxy-server=socks5://10.0.0.1:1080");
}

TEST(DataFolder, FollowsTheIdentifierUnlessTheWindowNamesOne) {
  config::WindowDefinition def;
  def.label = "main";
  Result<UserFolders> folders = UserFolders{"/home/a/.local/share", "/home/a/.cache"};
  auto env = environment_for(def, "com.korvaset.masaustu", folders);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->data_dir, "/home/a/.local/share/com.korvaset.masaustu");
  EXPECT_EQ(env->cache_dir, "/home/a/.cache/com.korvaset.masaustu");
  EXPECT_TRUE(env->autoplay_without_gesture);
  // A definition with only a label gets the default arguments with autoplay allowed and no proxy.
  EXPECT_EQ(env->browser_args, default_browser_args(true, std::nullopt));

  // The same definition is reused, so only these two fields and the failed folders differ from the
  // first half.
  def.data_directory = "/srv/profile";
  def.additional_browser_args = "--custom";
  env = environment_for(def, "com.korvaset.masaustu", fail("no home"));
  ASSERT_TRUE(env);  // a named folder needs no user folders
  EXPECT_EQ(env->data_dir, "/srv/profile");
  // Custom arguments replace the default text as a whole; neither the disabled features nor the
  // autoplay switch is added to them.
  EXPECT_EQ(env->browser_args, "--custom");
}

TEST(DataFolder, FailsWithoutUserFolders) {
  config::WindowDefinition def;
  EXPECT_FALSE(environment_for(def, "com.korvaset.masaustu", fail("no home")));
}

}  // namespace
}  // namespace korvaset::webview_env
