/*
 * Checks user_folders() against HOME and the XDG variables by changing the process environment for
 * each case and restoring it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "webview_env/environment.hpp"

namespace korvaset::webview_env {
namespace {

// Sets a variable, or unsets it for a null value, and puts the earlier state back on destruction.
// Only the pointer to the name is kept, so the name must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because a later setenv may invalidate what getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserFolders, XdgFoldersWithTheirDefaults) {
  struct Case {
    const char* home;
    const char* data;
    const char* cache;
    const char* want_data;
    const char* want_cache;
  };
  // A relative path and an empty value both count as unset and give the default below HOME.
  const Case cases[] = {
      {"/home/a", nullptr, nullptr, "/home/a/.local/share", "/home/a/.cache"},
      {"/home/a", "/x/data", "/x/cache", "/x/data", "/x/cache"},
      {"/home/a", "relative/data", "", "/home/a/.local/share", "/home/a/.cache"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), cache("XDG_CACHE_HOME", c.cache);
    auto f = user_folders();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->local_data, c.want_data);
    EXPECT_EQ(f->cache, c.want_cache);
  }
}

}  // namespace
}  // namespace korvaset::webview_env
