// Update manifests as a server answers them: the whole check (size and depth caps, JSON, the
// manifest's meaning, this platform's entry, the "newer" decision) over a client that answers
// the input, then the interpretation alone for a second platform.
#include <memory>

#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "updater/check.hpp"
#include "updater/manifest.hpp"

using namespace korvaset;
using namespace korvaset::updater;

namespace {

// Answers any URL with status 200 and the fuzz input as its JSON body, so the check runs without a
// network.
class AnswerClient final : public HttpClient {
 public:
  explicit AnswerClient(std::string_view body) : body_(body) {}
  UpdateResult<StreamResult> stream(const std::string& url, const Headers&,
                                    const StreamHandlers& handlers) override {
    ResponseHead head{200, {{"Content-Type", "application/json"}}, url};
    // A handler that returns false ends the stream early, reported by true in the result; a full
    // delivery reports false.
    if (!handlers.on_head(head)) return StreamResult{head, true};
    // In pieces, as a network delivers it.
    for (std::size_t at = 0; at < body_.size(); at += 1000) {
      // substr shortens the last piece: 2,500 bytes arrive as 1000, 1000 and 500. An empty body
      // never reaches on_chunk.
      if (!handlers.on_chunk(body_.substr(at, 1000))) return StreamResult{head, true};
    }
    return StreamResult{head, false};
  }

 private:
  // Not a copy: the fuzz input must outlive the client.
  std::string_view body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  CheckContext context;
  context.settings.endpoints = {
      *base::parse_url("https://updates.korvaset.test/{{target}}/{{arch}}/{{current_version}}")};
  context.current_version = *base::parse_version("0.1.0");
  context.app_name = "Korvaset";
  context.target = {"linux", "x86_64", InstallerKind::unknown};
  CheckPlatform platform;
  platform.make_client =
      [body](const HttpClientOptions&) -> UpdateResult<std::unique_ptr<HttpClient>> {
    return std::make_unique<AnswerClient>(body);
  };
  platform.executable_path = []() -> Result<std::string> { return "/opt/korvaset/korvaset"; };

  auto outcome = check_for_update(context, platform);
  // An error and a success without an update are both acceptable outcomes for arbitrary input;
  // only an offered update has properties to test.
  if (outcome && outcome->has_value()) {
    const UpdateDescription& d = **outcome;
    auto offered = base::parse_version(d.version);
    FUZZ_CHECK(offered.has_value());
    FUZZ_CHECK(*offered > context.current_version);
    FUZZ_CHECK(base::parse_url(d.download_url.href()).has_value());
  }

  // This parse bypasses check_for_update, so the depth cap has to be applied again before the tree
  // is built.
  if (json_nesting_depth(body, kMaxManifestDepth) > kMaxManifestDepth) return 0;
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return 0;
  auto manifest = interpret_manifest(json);
  if (!manifest) return 0;
  for (const auto kind : {InstallerKind::nsis, InstallerKind::msi}) {
    // The manifest may lack an entry for this platform, so only a found one is checked.
    auto entry = select_platform(*manifest, {"windows", "x86_64", kind});
    if (entry) FUZZ_CHECK(!entry->url.href().empty());
  }
  (void)release_offered(manifest->version, context.current_version, true);
  return 0;
}
