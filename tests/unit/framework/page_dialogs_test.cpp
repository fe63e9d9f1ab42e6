#include "framework/page_dialogs.hpp"

#include <gtest/gtest.h>

namespace korvaset::framework {
namespace {

TEST(PageDialogTitle, NamesTheAskingSiteAndNothingThePageChose) {
  struct Case {
    const char* url;
    const char* title;
  };
  const Case cases[] = {
      {"https://app.korvaset.test/giris?x=1#y", "https://app.korvaset.test"},
      {"https://user:secret@app.korvaset.test:8443/a", "https://app.korvaset.test:8443"},
      {"https://app.korvaset.test:443/", "https://app.korvaset.test"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example"},
      {"blob:https://app.korvaset.test/3f2a", "https://app.korvaset.test"},
      {"korvaset://localhost/index.html", "korvaset://localhost"},
      {"about:blank", "Korvaset"},
      {"data:text/html,<script>alert(1)</script>", "Korvaset"},
      {"file:///home/u/a.html", "Korvaset"},
      {"", "Korvaset"},
      {"not a url", "Korvaset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(page_dialog_title(c.url, "Korvaset"), c.title);
  }
}

}  // namespace
}  // namespace korvaset::framework
