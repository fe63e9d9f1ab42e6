// Every parser of outside input fed 1 MiB inputs built to hurt: long runs of "%", "/", ".",
// "[", "*", deep nesting. The time per input shows at a glance whether a parser's cost grows
// faster than its input (a 2 MiB run taking four times as long as 1 MiB would be the sign).
// `--benchmark_filter=/2MiB` and `/1MiB` side by side make the comparison.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/unit/support/manual_loop.hpp"
#include "assets/embedded_table.hpp"
#include "assets/local_requests.hpp"
#include "base/glob.hpp"
#include "base/idna.hpp"
#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/sniff.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/url_host.hpp"
#include "config/permission_catalogue.hpp"
#include "config/permission_set.hpp"
#include "dialog/facility.hpp"
#include "dialog/native.hpp"
#include "instance/guard.hpp"
#include "instance/payload.hpp"
#include "opener/facility.hpp"
#include "opener/open_url.hpp"
#include "updater/archive.hpp"
#include "updater/archive_writer.hpp"
#include "updater/check.hpp"
#include "updater/minisign.hpp"
#include "updater/settings.hpp"

using namespace korvaset;

// This program links no platform backend: a dialog the "user" cancels at once stands in.
korvaset::dialog::NativeCloser korvaset::dialog::show_native(
    NativeDialog, std::function<void(NativeResponse)> on_closed) {
  // The callback runs before this function returns, so the caller must be ready to receive its
  // answer while it is still inside the call. Nothing stays open afterwards, so the closer that is
  // handed back does nothing.
  on_closed(std::nullopt);
  return [] {};
}
std::unique_ptr<framework::Platform> korvaset::framework::make_platform() {
  return nullptr;
}

namespace {

// Appends whole pieces until the text is long enough, then cuts it to exactly `bytes`, so the last
// piece may be partial: repeat("%41", 4) gives "%41%". `piece` must not be empty unless `bytes` is
// zero, or the loop would not end.
std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  // The loop overshoots by less than one piece, so this reservation covers its longest text and no
  // append has to reallocate.
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

// An input of `size` bytes: `head`, then `piece` repeated, then `tail`.
using Maker = std::function<std::string(std::size_t size)>;
Maker run(std::string head, std::string piece, std::string tail = "") {
  return [=](std::size_t size) {
    const std::size_t fixed = head.size() + tail.size();
    // The sizes are unsigned, so the test keeps a small `size` from wrapping round to a huge
    // count. In that case the result is just head and tail.
    return head + repeat(piece, size > fixed ? size - fixed : 0) + tail;
  };
}
// Splits the room left by head and tail into whole open/close pairs, all opens first and then as
// many closes. With "[" and "]", 1 MiB gives a depth of 524288. A remainder smaller than one pair
// is dropped: `{"a":` with `}` takes 6 bytes a level, so 1 MiB gives 174762 levels and 1048572
// bytes. `size` must be at least head plus tail, because the subtraction is unsigned.
Maker nested(std::string head, std::string open, std::string close, std::string tail = "") {
  return [=](std::size_t size) {
    const std::size_t depth = (size - head.size() - tail.size()) / (open.size() + close.size());
    return head + repeat(open, depth * open.size()) + repeat(close, depth * close.size()) + tail;
  };
}

// ---- the parsers, each as "take this text" ---------------------------------------------------

class AnswerClient final : public updater::HttpClient {
 public:
  explicit AnswerClient(const std::string& body) : body_(body) {}
  // Answers any URL with status 200 and the stored body, so no network time enters the
  // measurement. The flag in the result is true when a handler returned false and thereby ended
  // the transfer early.
  updater::UpdateResult<updater::StreamResult> stream(const std::string& url,
                                                      const updater::Headers&,
                                                      const updater::StreamHandlers& h) override {
    updater::ResponseHead head{200, {}, url};
    if (!h.on_head(head)) return updater::StreamResult{head, true};
    // Delivers the body in pieces of 16 KiB, the last one shorter if need be, so a 1 MiB manifest
    // takes 64 calls when no handler stops it. An empty body causes no on_chunk call.
    for (std::size_t at = 0; at < body_.size(); at += 16384) {
      if (!h.on_chunk(std::string_view(body_).substr(at, 16384))) {
        return updater::StreamResult{head, true};
      }
    }
    return updater::StreamResult{head, false};
  }

 private:
  // Held by reference to avoid copying megabytes for each client, so the string must outlive the
  // client. check_manifest meets this by passing on its own argument, which lasts until the check
  // returns.
  const std::string& body_;
};

// Runs the complete update check on `body` by replacing the platform's HTTP client with
// AnswerClient, so the time covers everything the check does with the manifest and not just the
// JSON parse.
void check_manifest(const std::string& body) {
  updater::CheckContext context;
  context.settings.endpoints = {*base::parse_url("https://updates.korvaset.test/m.json")};
  // The manifests below that state a version offer 0.2.0, which ranks above this one, so they
  // describe an update and not the installed release.
  context.current_version = *base::parse_version("0.1.0");
  context.app_name = "Korvaset";
  context.target = {"linux", "x86_64", updater::InstallerKind::unknown};
  updater::CheckPlatform platform;
  platform.make_client = [&](const updater::HttpClientOptions&)
      -> updater::UpdateResult<std::unique_ptr<updater::HttpClient>> {
    return std::make_unique<AnswerClient>(body);
  };
  platform.executable_path = []() -> Result<std::string> { return "/opt/korvaset/korvaset"; };
  benchmark::DoNotOptimize(updater::check_for_update(context, platform));
}

// Extraction up to the writer, which is never opened: the cost of reading and checking.
void plan_zip(const std::string& zip) {
  benchmark::DoNotOptimize(updater::extract_stored_zip_with(
      {reinterpret_cast<const unsigned char*>(zip.data()), zip.size()},
      []() -> updater::UpdateResult<std::unique_ptr<updater::ArchiveWriter>> {
        return updater::update_fail(updater::UpdateErrorKind::io, "not writing");
      }));
}

// Writes the lowest `bytes` bytes of `value`, least significant first, which is the byte order ZIP
// uses. 0x04034b50 in 4 bytes becomes 50 4B 03 04. Higher bytes are dropped silently, so the
// caller must pick a width that fits.
void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A stored archive of empty entries named by `name(i)`, filled up to `size` bytes.
std::string zip_of(std::size_t size, const std::function<std::string(std::size_t)>& name) {
  // Local headers and central directory grow side by side and are joined at the end, because each
  // central record needs the offset of its local header.
  std::string local, central;
  std::size_t count = 0;
  for (;; ++count) {
    const std::string n = name(count);
    // An entry costs 30 bytes plus its name in the local part and 46 plus its name in the central
    // one, hence 76 and twice the name; 22 is the end record. Testing before writing keeps the
    // archive within `size` and leaves `count` equal to the entries written.
    if (local.size() + central.size() + 2 * n.size() + 76 + 22 > size) break;
    // Taken before the local header is appended, so it points at that header's first byte.
    const auto offset = static_cast<std::uint32_t>(local.size());
    put(local, 0x04034b50, 4);
    put(local, 20, 2);
    put(local, 0x800, 2);  // UTF-8 names
    put(local, 0, 2);      // stored
    put(local, 0, 4);      // time and date
    put(local, 0, 4);      // CRC of nothing
    put(local, 0, 4);
    put(local, 0, 4);
    // The length field has two bytes, so a name may have at most 65535 bytes.
    put(local, static_cast<std::uint32_t>(n.size()), 2);
    put(local, 0, 2);
    local += n;
    put(central, 0x02014b50, 4);
    // The high byte 3 marks the entry as made on Unix, which is what gives the mode bits in the
    // external attributes below their meaning.
    put(central, 3 << 8 | 20, 2);
    put(central, 20, 2);
    put(central, 0x800, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, static_cast<std::uint32_t>(n.size()), 2);
    // Four empty two-byte fields: extra length, comment length, disk number and internal
    // attributes.
    for (int i = 0; i < 4; ++i) put(central, 0, 2);
    // The Unix mode sits in the upper 16 bits: an ordinary file with permissions 0644, written in
    // octal.
    put(central, 0100644u << 16, 4);
    put(central, offset, 4);
    central += n;
  }
  std::string out = local + central;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  // The entry count is written twice, for this disk and for the whole archive. Two bytes are
  // enough here: at 76 bytes or more per entry, 2 MiB holds fewer than 27600.
  put(out, static_cast<std::uint32_t>(count), 2);
  put(out, static_cast<std::uint32_t>(count), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  // The central directory starts right after the local part, so its offset equals the local part's
  // size.
  put(out, static_cast<std::uint32_t>(local.size()), 4);
  put(out, 0, 2);
  return out;
}

// Standard base64 with padding: "Man" becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ==".
// Empty text gives an empty result.
std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7F would otherwise extend its sign
    // over the neighbouring bytes.
    const std::uint32_t v = static_cast<unsigned char>(text[i]) << 16 |
                            static_cast<unsigned char>(text[i + 1]) << 8 |
                            static_cast<unsigned char>(text[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // The loop leaves zero, one or two bytes. One byte fills two characters and two bytes fill
  // three, and "=" pads the group to four.
  if (i + 1 == text.size()) {
    const std::uint32_t v = static_cast<unsigned char>(text[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const std::uint32_t v =
        static_cast<unsigned char>(text[i]) << 16 | static_cast<unsigned char>(text[i + 1]) << 8;
    for (int k = 18; k >= 6; k -= 6) out += kAlphabet[(v >> k) & 63];
    out += "=";
  }
  return out;
}

// Builds the app on the first call and hands the same one to every later command, so building it
// is not repeated per iteration. It is never deleted, so no teardown runs at exit.
testing_support::ManualLoopApp& command_app() {
  static testing_support::ManualLoopApp* app = [] {
    framework::Facility opener;
    opener.id = opener::facility_id;
    opener.setup = [](framework::AppHandle& a) { return opener::prepare_open_url(a); };
    // Reports success without opening anything, so running the benchmark cannot launch a browser.
    opener.commands[opener::open_url_command_name] = opener::open_url_command(
        [](const std::string&, const std::optional<std::string>&) -> Result<void> { return {}; });
    auto made = testing_support::build_on_manual_loop(
        {"core:default", "opener:default", "dialog:default"}, {opener, dialog::facility()});
    return new testing_support::ManualLoopApp(std::move(*made));
  }();
  return *app;
}

// Sends one command to the app and blocks until its reply arrives, so an iteration covers the
// whole round trip. The reply callback owns shares of the mutex, the condition variable and the
// flag, which keeps them alive even if it is still finishing when this function returns.
void page_command(const std::string& command, const std::string& body) {
  auto& a = command_app();
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  a.loop->endpoint()(
      command, {"main", "test://localhost"}, [&]() -> Result<std::string> { return body; },
      [state, done](framework::CommandResult) {
        // Setting the flag under the mutex prevents a lost wake-up between the waiter's test of
        // the flag and its sleep.
        std::lock_guard lock(state->first);
        *done = true;
        state->second.notify_all();
      });
  for (;;) {
    // Drained without holding the mutex, because a reply delivered from inside drain() takes it.
    // The wait below is kept to 1 ms so that work queued in the meantime is drained on the next
    // round.
    a.loop->drain();
    std::unique_lock lock(state->first);
    if (state->second.wait_for(lock, std::chrono::milliseconds(1), [&] { return *done; })) break;
  }
}

// Resolved once and kept, so the "permissions" benchmarks time the lookup alone and not the
// expansion of the catalogue.
const config::PermissionSet& remote_grants() {
  static const config::PermissionSet set = *config::resolve_permissions(
      config::permission_catalogue(),
      {config::Grant{"core:default", {"main", "ma*n*"}, {}, false, {"https://*.korvaset.com/*"}}});
  return set;
}

// One row of the benchmark table. `name` and the input's name become parts of the benchmark label,
// and `parse` has to consume its own result so that the compiler cannot drop the work.
struct Parser {
  const char* name;
  std::function<void(const std::string&)> parse;
  std::vector<std::pair<const char*, Maker>> inputs;
};

std::vector<Parser> parsers() {
  using namespace std::string_literals;
  // Adapts a function that returns a value to the `parse` signature. The value goes to
  // DoNotOptimize, so a wrapped function must return something; that is why the wrappers around
  // void functions return 0.
  const auto text = [](auto f) {
    return [f](const std::string& s) { benchmark::DoNotOptimize(f(s)); };
  };
  return {
      {"url",
       text([](const std::string& s) { return base::parse_url(s); }),
       {{"path_slashes", run("https://h/", "/")},
        {"path_percent", run("https://h/", "%")},
        {"path_dots", run("https://h/", ".")},
        {"path_dot_segments", run("https://h/", "../")},
        {"path_backslashes", run("https://h/", "\\")},
        {"query_percent", run("https://h/?", "%")},
        {"host_labels", run("https://", "a.", "/")},
        {"host_brackets", run("https://[", "[", "]/")},
        {"opaque_path", run("mailto:", "%")},
        {"relative_slashes", run("", "/")}}},
      {"host",
       text([](const std::string& s) { return base::parse_host(s, true); }),
       {{"labels", run("", "a.")},
        {"percent", run("", "%")},
        {"unicode", run("", "\xC3\xBC")},
        {"punycode", run("xn--", "a")},
        {"ipv4_dots", run("", "1.")},
        {"ipv6", run("[", "1:", "]")}}},
      {"idna",
       text([](const std::string& s) { return base::domain_to_ascii(s); }),
       {{"unicode_label", run("", "\xC3\xBC")}, {"many_labels", run("", "\xC3\xBC.")}}},
      {"semver",
       text([](const std::string& s) { return base::parse_version(s); }),
       {{"pre_dots", run("1.2.3-", "a.", "a")}, {"digits", run("", "1")}}},
      {"rfc3339",
       text([](const std::string& s) { return base::parse_rfc3339(s); }),
       {{"fraction", run("2024-01-01T00:00:00.", "1", "Z")}}},
      {"glob_match",
       text([](const std::string& s) {
         // Compiled once, so only matching is timed. A text of nothing but "a" satisfies each "*a"
         // at many positions but never the final "b", which makes a naive backtracking matcher try
         // a great many combinations before it gives up.
         static const auto g = *base::Glob::compile("*a*a*a*a*a*a*a*a*b");
         return g.matches(s);
       }),
       {{"stars_over_a", run("", "a")}, {"stars_over_invalid_utf8", run("", "\xFF")}}},
      {"glob_compile",
       text([](const std::string& s) { return base::Glob::compile(s); }),
       {{"brackets", run("", "[")}, {"stars", run("", "*")}}},
      {"sniff",
       text([](const std::string& s) {
         return base::sniff_mime({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
       }),
       {{"whitespace", run("", " ")}, {"tags", run("", "<")}}},
      {"utf8_lossy",
       text([](const std::string& s) { return base::utf8_lossy(s); }),
       {{"invalid", run("", "\xFF")}, {"truncated", run("", "\xE2\x82")}}},
      {"percent_decode",
       text([](const std::string& s) { return base::percent_decode(s); }),
       {{"percent", run("", "%")}, {"escapes", run("", "%41")}}},
      {"manifest",
       text([](const std::string& s) {
         check_manifest(s);
         return 0;
       }),
       {{"url_slashes",
         run(R"({"version":"0.2.0","signature":"c2ln","url":"https://h/)", "/", R"("})")},
        {"notes", run(R"({"version":"0.2.0","signature":"c2ln","url":"https://h/","notes":")", "a",
                      R"("})")},
        {"nesting", nested("", "[", "]")},
        {"platforms", run(R"({"version":"0.2.0","platforms":{)",
                          R"("k":{"url":"https://h/","signature":"s"},)", R"("z":null}})")}}},
      {"settings",
       text([](const std::string& s) {
         // With exceptions turned off, malformed JSON yields a discarded value instead of a throw.
         // The JSON parse is part of the measured time.
         return updater::parse_updater_settings(nlohmann::json::parse(s, nullptr, false));
       }),
       {{"endpoint_slashes", run(R"({"endpoints":["https://h/)", "/", R"("]})")},
        {"endpoints", run(R"({"endpoints":[)", R"("https://h/",)", R"("https://h/"]})")},
        {"nesting", nested(R"({"windows":)", "[", "]", "}")}}},
      {"minisign",
       text([](const std::string& s) { return updater::parse_signature(s); }),
       {{"trusted_comment",
         [](std::size_t size) {
           // The lengths follow the minisign layout: a 2-byte algorithm, an 8-byte key id and a
           // 64-byte signature.
           const std::string record = "ED" + std::string(8 + 64, '\0');
           const std::string head =
               "untrusted comment: x\n" + base64(record) + "\ntrusted comment: ";
           const std::string tail = "\n" + base64(std::string(64, '\0')) + "\n";
           // The whole text is encoded once more, and base64 turns 3 bytes into 4, so the inner
           // text gets three quarters of `size`: 786432 bytes encode to exactly 1048576.
           return base64(head + repeat("a", size * 3 / 4 - head.size() - tail.size()) + tail);
         }},
        {"base64_garbage", run("", "%")}}},
      {"zip",
       text([](const std::string& s) {
         plan_zip(s);
         return 0;
       }),
       {{"long_names",
         [](std::size_t size) {
           // The 65530 counts bytes, not repeats, and leaves room for the number in front within
           // the two-byte name length. Each entry takes about 128 KiB, so 1 MiB holds 7 of them.
           return zip_of(size,
                         [](std::size_t i) { return std::to_string(i) + repeat("/a", 65530); });
         }},
        {"many_entries",
         [](std::size_t size) {
           return zip_of(size, [](std::size_t i) {
             // Spreads the files over 64 directories while the running number keeps each path
             // distinct: entries 0 and 64 are "d0/f0" and "d0/f64".
             return "d" + std::to_string(i % 64) + "/f" + std::to_string(i);
           });
         }},
        {"deep_entries",
         [](std::size_t size) {
           // 60 bytes of "d/" make 30 directory levels, shared by all entries.
           return zip_of(size, [](std::size_t i) { return repeat("d/", 60) + std::to_string(i); });
         }}}},
      {"entry_path",
       text([](const std::string& s) { return updater::safe_entry_path(s); }),
       {{"slashes", run("", "/")}, {"dot_segments", run("", "a/../")}}},
      {"instance_frame",
       [](const std::string& s) {
         // A new reader for each run, fed one byte per call, so a reader that rescans its buffer
         // on each feed would show quadratic cost. Feeding stops once the state is no longer
         // incomplete.
         instance::FrameReader reader;
         for (std::size_t i = 0;
              i < s.size() && reader.state() == instance::FrameReader::State::incomplete; ++i) {
           reader.feed(std::string_view(s).substr(i, 1));
         }
         benchmark::DoNotOptimize(reader.payload());
       },
       {{"byte_by_byte",
         [](std::size_t size) {
           // The header is subtracted so that the frame as a whole, not its payload, has `size`
           // bytes.
           return instance::encode_frame(instance::kind_current,
                                         repeat("a", size - instance::frame_header_bytes));
         }}}},
      {"instance_payload",
       text([](const std::string& s) {
         return instance::decode_payload(instance::kind_current, s);
       }),
       {{"empty_arguments", run("", std::string(1, '\0'))}, {"invalid_utf8", run("", "\xFF")}}},
      {"assets",
       text([](const std::string& s) {
         return assets::resolve(s, "korvaset://localhost", assets::embedded_assets());
       }),
       {{"slashes", run("korvaset://localhost/", "/")},
        {"percent", run("korvaset://localhost/", "%")},
        {"dots", run("korvaset://localhost/", "./")}}},
      {"permissions",
       text([](const std::string& s) {
         // The near miss comes from the cut in repeat(): at 1 MiB the host ends in "a.korvase" and
         // at 2 MiB in "a.korvaset.co", so neither ends in the granted ".korvaset.com".
         return remote_grants().allows("plugin:app|version", {"main", false, s});
       }),
       {{"remote_url", run("https://app.korvaset.com/", "/")},
        {"near_miss_url", run("https://", "a.korvaset.com", "/")}}},
      {"page_command",
       [](const std::string& s) { page_command("plugin:window|title", s); },
       {{"nested_arrays", nested(R"({"a":)", "[", "]", "}")},
        {"nested_objects", nested("", R"({"a":)", "}")},
        {"long_string", run(R"({"label":")", "a", R"("})")},
        {"escapes", run(R"({"label":")", "\\u00e9", R"("})")}}},
  };
}

// Registers each input of each parser at both sizes, under labels such as "url/path_slashes/1MiB".
void register_all() {
  for (const auto& parser : parsers()) {
    for (const auto& [input, make] : parser.inputs) {
      for (const std::size_t size : {std::size_t{1} << 20, std::size_t{2} << 20}) {
        const std::string label =
            std::string(parser.name) + "/" + input + "/" + (size == (1u << 20) ? "1MiB" : "2MiB");
        // The table from parsers() is gone once this function returns, so the registered function
        // needs its own copies of the parser and the maker.
        auto parse = parser.parse;
        auto bytes = std::make_shared<std::string>();
        benchmark::RegisterBenchmark(label.c_str(), [parse, make, size,
                                                     bytes](benchmark::State& state) {
          // The input is built on first use, outside the timed loop, so benchmarks that are
          // filtered out cost no memory. The library may call this function several times while it
          // settles on an iteration count, and later calls reuse the string.
          if (bytes->empty()) *bytes = make(size);
          for (auto _ : state) parse(*bytes);
          // Uses the real length, which for nested inputs can be a few bytes below `size`.
          state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
        })->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

// Registration has to come before the run, because the filter only selects among benchmarks
// already registered.
int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
