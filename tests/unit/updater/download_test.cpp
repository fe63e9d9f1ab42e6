#include "updater/download.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_http.hpp"

namespace korvaset::updater {
namespace {

using test_support::ScriptedAnswer;
using test_support::ScriptedHttp;

struct Progress {
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> reports;
  int finished = 0;
  int reports_when_finished = -1;

  ProgressCallback on_progress() {
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      reports.emplace_back(n, total);
    };
  }
  FinishedCallback on_finished() {
    return [this] {
      ++finished;
      reports_when_finished = static_cast<int>(reports.size());
    };
  }
};

std::string as_text(const PackageBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(PackageRequestHeaders, AddsOctetStreamUnlessAcceptIsGiven) {
  EXPECT_EQ(package_request_headers({}), (Headers{{"Accept", "application/octet-stream"}}));
  EXPECT_EQ(package_request_headers({{"X-Kanal", "beta"}}),
            (Headers{{"X-Kanal", "beta"}, {"Accept", "application/octet-stream"}}));
  EXPECT_EQ(package_request_headers({{"accept", "*/*"}}), (Headers{{"accept", "*/*"}}));
}

TEST(ParseContentLength, OnlyPlainDecimalNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"1234", 1234},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5,5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_content_length(text), expected) << text;
}

TEST(DownloadPackage, ChunksAreAppendedAndReportedThenFinished) {
  ScriptedHttp http;
  http.answer.body = std::string(10'000, 'a') + "tail";
  http.answer.chunk_size = 4096;
  http.answer.headers = {{"content-length", "10004"}};
  Progress progress;
  auto client = http.factory()({});
  auto r = download_package(**client, "https://dl.test/p.zip", {{"X-Kanal", "beta"}},
                            progress.on_progress(), progress.on_finished());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(as_text(*r), http.answer.body);
  using Report = std::pair<std::size_t, std::optional<std::uint64_t>>;
  EXPECT_EQ(progress.reports, (std::vector<Report>{{4096, 10004}, {4096, 10004}, {1812, 10004}}));
  EXPECT_EQ(progress.finished, 1);
  EXPECT_EQ(progress.reports_when_finished, 3);
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, "https://dl.test/p.zip");
  EXPECT_EQ(http.requests[0].headers,
            (Headers{{"X-Kanal", "beta"}, {"Accept", "application/octet-stream"}}));
}

TEST(DownloadPackage, TotalIsUnknownWithoutAPlainLength) {
  for (const Headers& headers : {Headers{}, Headers{{"Content-Length", "12 bytes"}}}) {
    ScriptedHttp http;
    http.answer.body = "MZ body";
    http.answer.headers = headers;
    Progress progress;
    auto client = http.factory()({});
    ASSERT_TRUE(download_package(**client, "https://dl.test/p", {}, progress.on_progress(),
                                 progress.on_finished()));
    ASSERT_EQ(progress.reports.size(), 1u);
    EXPECT_EQ(progress.reports[0].second, std::nullopt);
  }
}

TEST(DownloadPackage, EmptyBodyIsDeliveredAsEmptyAndFinishes) {
  ScriptedHttp http;
  Progress progress;
  auto client = http.factory()({});
  auto r = download_package(**client, "https://dl.test/p", {}, progress.on_progress(),
                            progress.on_finished());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(progress.finished, 1);
}

TEST(DownloadPackage, FailuresReadNoBodyAndNeverFinish) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    UpdateErrorKind kind;
    std::size_t body_taken;
  };
  const std::string body(50'000, 'x');
  const std::vector<Case> cases = {
      {"404", {.status = 404, .body = body}, UpdateErrorKind::download_status, 0},
      {"500", {.status = 500, .body = body}, UpdateErrorKind::download_status, 0},
      {"304", {.status = 304}, UpdateErrorKind::download_status, 0},
      {"199", {.status = 199}, UpdateErrorKind::download_status, 0},
      {"no connection",
       {.error_before_head = UpdateErrorKind::transport},
       UpdateErrorKind::transport,
       0},
      {"broken mid-body",
       {.body = body, .error_after_body = UpdateErrorKind::body_unreadable},
       UpdateErrorKind::body_unreadable,
       body.size()},
  };
  for (const auto& c : cases) {
    ScriptedHttp http;
    http.answer = c.answer;
    Progress progress;
    auto client = http.factory()({});
    auto r = download_package(**client, "https://dl.test/p", {}, progress.on_progress(),
                              progress.on_finished());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << c.name;
    EXPECT_EQ(http.body_bytes_taken, c.body_taken) << c.name;
    EXPECT_EQ(progress.finished, 0) << c.name;
    if (c.kind == UpdateErrorKind::download_status) {
      EXPECT_NE(r.error().message.find(std::to_string(c.answer.status)), std::string::npos)
          << c.name;
    }
  }
}

TEST(DownloadPackage, EmptyCallbacksAreAllowed) {
  ScriptedHttp http;
  http.answer.body = "MZ";
  auto client = http.factory()({});
  auto r = download_package(**client, "https://dl.test/p", {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(as_text(*r), "MZ");
}

}  // namespace
}  // namespace korvaset::updater
