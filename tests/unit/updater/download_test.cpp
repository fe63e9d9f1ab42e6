/*
 * Runs package downloads against a scripted HTTP client, so that the status, headers, piece size
 * and failures are the test's own choice. A download test fills http.answer, takes a client from
 * the factory and hands it to download_package, mostly with the two callbacks of a Progress. It
 * then compares the returned bytes or error with what those callbacks saw and with what the
 * scripted side recorded: its requests and the body bytes taken from it. The header and length
 * rules are checked on their own first.
 */
#include "updater/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scripted_http.hpp"

namespace korvaset::updater {
namespace {

using test_support::ScriptedAnswer;
using test_support::ScriptedHttp;

// Far above every body below except where a test is about the limit.
constexpr std::uint64_t kLimit = 1 << 20;

// Both callbacks capture this, so a Progress must stay where it is and outlive the download that
// calls them.
struct Progress {
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> reports;
  int finished = 0;
  // -1 means on_finished was never called, which 0 could not say: an empty body finishes after 0
  // reports.
  int reports_when_finished = -1;

  ProgressCallback on_progress() {
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      reports.emplace_back(n, total);
    };
  }
  FinishedCallback on_finished() {
    // Keeps the count as it was at the moment of finishing; a report that came later would leave
    // reports.size() larger than this.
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
  // Header names match without regard to case, so the caller's lower-case accept suppresses the
  // default and keeps its own value.
  EXPECT_EQ(package_request_headers({{"accept", "*/*"}}), (Headers{{"accept", "*/*"}}));
}

TEST(ParseContentLength, OnlyPlainDecimalNumbers) {
  // 18446744073709551615 is 2^64 - 1, the largest value the result can hold; one more must give
  // nullopt, not wrap round to 0. Leading zeros are fine, but one character that is not a digit
  // spoils the whole text, even after a usable number as in 5,5.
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
  auto r = download_package(**client, "https://dl.test/p.zip", {{"X-Kanal", "beta"}}, kLimit,
                            progress.on_progress(), progress.on_finished());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(as_text(*r), http.answer.body);
  using Report = std::pair<std::size_t, std::optional<std::uint64_t>>;
  // Each report carries the size of its own piece, not a running sum, so a caller has to add them
  // up: 4096 + 4096 + 1812 = 10004.
  EXPECT_EQ(progress.reports, (std::vector<Report>{{4096, 10004}, {4096, 10004}, {1812, 10004}}));
  EXPECT_EQ(progress.finished, 1);
  EXPECT_EQ(progress.reports_when_finished, 3);
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, "https://dl.test/p.zip");
  EXPECT_EQ(http.requests[0].headers,
            (Headers{{"X-Kanal", "beta"}, {"Accept", "application/octet-stream"}}));
}

TEST(DownloadPackage, TotalIsUnknownWithoutAPlainLength) {
  // A length that cannot be parsed is treated like a missing one: the download still succeeds and
  // only the total is lost.
  for (const Headers& headers : {Headers{}, Headers{{"Content-Length", "12 bytes"}}}) {
    ScriptedHttp http;
    http.answer.body = "MZ body";
    http.answer.headers = headers;
    Progress progress;
    auto client = http.factory()({});
    ASSERT_TRUE(download_package(**client, "https://dl.test/p", {}, kLimit, progress.on_progress(),
                                 progress.on_finished()));
    ASSERT_EQ(progress.reports.size(), 1u);
    EXPECT_EQ(progress.reports[0].second, std::nullopt);
  }
}

TEST(DownloadPackage, EmptyBodyIsDeliveredAsEmptyAndFinishes) {
  ScriptedHttp http;
  Progress progress;
  auto client = http.factory()({});
  auto r = download_package(**client, "https://dl.test/p", {}, kLimit, progress.on_progress(),
                            progress.on_finished());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // No piece arrives, so nothing is reported; the finish alone tells the caller that the download
  // is over.
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(progress.finished, 1);
}

TEST(DownloadPackage, FailuresReadNoBodyAndNeverFinish) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    UpdateErrorKind kind;
    // Bytes pulled from the scripted body; 0 shows that the refusal came from the head alone.
    std::size_t body_taken;
  };
  const std::string body(50'000, 'x');
  // 199 and 304 lie on either side of the 2xx range and neither counts as a success. The broken
  // body is the one case that gets past the head: all 50000 bytes are taken before the error, and
  // still no finish is signalled.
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
    auto r = download_package(**client, "https://dl.test/p", {}, kLimit, progress.on_progress(),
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

// A server cannot make the shell hold more than the limit: an announced length above it is
// refused at the head, and a body that passes it is stopped at the piece that does.
TEST(DownloadPackage, PackageLongerThanTheLimitIsRefused) {
  constexpr std::uint64_t limit = 10'000;
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    bool accepted;
    std::size_t body_taken;
  };
  const std::string at_limit(limit, 'x'), over(limit + 1, 'x');
  // The 10001 bytes of over arrive as 4096 + 4096 + 1809 unless a case sets another piece size. An
  // announced length can only cause an early refusal: a body announced as 2 bytes is still counted
  // as it arrives, and the unparsable 0x10 counts as no announcement.
  const std::vector<Case> cases = {
      {"announced, at the limit",
       {.headers = {{"Content-Length", std::to_string(limit)}}, .body = at_limit},
       true,
       limit},
      {"announced, one byte over",
       {.headers = {{"Content-Length", std::to_string(limit + 1)}}, .body = over},
       false,
       0},
      {"announced, far over",
       {.headers = {{"content-length", "18446744073709551615"}}, .body = over},
       false,
       0},
      {"unannounced, at the limit", {.body = at_limit}, true, limit},
      // 4096 + 4096 kept; the third piece (1809 bytes) would pass the limit.
      {"unannounced, one byte over", {.body = over}, false, 3 * 4096},
      {"unannounced, in one piece", {.body = over, .chunk_size = 1 << 20}, false, limit + 1},
      {"announced short, sent long",
       {.headers = {{"Content-Length", "2"}}, .body = std::string(50'000, 'x')},
       false,
       3 * 4096},
      {"unreadable length, sent long",
       {.headers = {{"Content-Length", "0x10"}}, .body = over},
       false,
       3 * 4096},
  };
  for (const auto& c : cases) {
    ScriptedHttp http;
    http.answer = c.answer;
    Progress progress;
    auto client = http.factory()({});
    auto r = download_package(**client, "https://dl.test/p", {}, limit, progress.on_progress(),
                              progress.on_finished());
    // 3 * 4096 = 12288 is more than the 10001 bytes of over, so the expectation is capped at the
    // body's size; for the 50000-byte body it stands as it is.
    EXPECT_EQ(http.body_bytes_taken, std::min(c.body_taken, c.answer.body.size())) << c.name;
    std::size_t reported = 0;
    // Summed for refused packages too: the piece that would pass the limit must not be reported,
    // so over in pieces of 4096 gets to 8192 at most.
    for (const auto& report : progress.reports) reported += report.first;
    EXPECT_LE(reported, limit) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->size(), limit) << c.name;
      EXPECT_EQ(progress.finished, 1) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_string(r.error().kind), to_string(UpdateErrorKind::body_too_large)) << c.name;
    EXPECT_NE(r.error().message.find(std::to_string(limit)), std::string::npos) << c.name;
    EXPECT_EQ(progress.finished, 0) << c.name;
  }
}

TEST(DownloadPackage, EmptyCallbacksAreAllowed) {
  ScriptedHttp http;
  http.answer.body = "MZ";
  auto client = http.factory()({});
  // The body is not empty, so both the report and the finish are reached with nothing to call.
  auto r = download_package(**client, "https://dl.test/p", {}, kLimit, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(as_text(*r), "MZ");
}

}  // namespace
}  // namespace korvaset::updater
