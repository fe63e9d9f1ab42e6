// What one user's shell remembers about updates between runs: the version whose update had to be
// taken back (the check never offers exactly that one again) and whether the restored version
// still owes the user its one notice. Kept in a small JSON file of its own, beside the web view's
// data, never inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/semver.hpp"

namespace korvaset::updater {

struct UpdateState {
  // The version whose first start failed and was replaced by the previous one again.
  std::optional<base::Version> failed_version;
  // The restored version shows the notice below once, at its next start, then clears this.
  bool notice_pending = false;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// The file's keys; anything else in it is dropped.
inline constexpr std::string_view kFailedVersionKey = "failedVersion";
inline constexpr std::string_view kNoticePendingKey = "noticePending";

inline constexpr std::string_view kUpdateStateFileName = "update-state.json";
// "<identifier>-update": the folder beside the web view's "<identifier>" in the user's data.
inline constexpr std::string_view kUpdateStateFolderSuffix = "-update";

// Beside the state file while a guard watches a first start: the guard's channel
// (KORVASET_UPDATE_HEALTH's value) for a program that an installer starts without passing the
// guard's environment on. The first program to start takes it away.
inline constexpr std::string_view kHealthChannelFileName = "health-channel";

// What the restored version says, in the look of the other message dialogs.
inline constexpr std::string_view kRestoredNoticeTitle = "Güncelleme";
inline constexpr std::string_view kRestoredNoticeText =
    "Güncelleme tamamlanamadı. Önceki sürüm yeniden çalışıyor.";

// <local_data>/<identifier>-update/update-state.json
std::filesystem::path update_state_file(const std::filesystem::path& local_data,
                                        std::string_view identifier);

// Never fails: a missing, unreadable, truncated or foreign file is the empty state, a key of the
// wrong type counts as absent, and a failedVersion that is no SemVer version is no version. An
// update that cannot be remembered must not keep the program from starting.
UpdateState parse_update_state(std::string_view text);

// The file's whole text (keys present only when set), ending in a line feed.
std::string serialize_update_state(const UpdateState& state);

// Whether an offer of `offered` is the one that failed here (SemVer equality, build metadata
// included): the check then answers "no update", as if the server had offered nothing.
bool is_failed_version(const UpdateState& state, const base::Version& offered);

// The guard's record after it put the previous version back.
UpdateState with_failed_update(UpdateState state, const base::Version& failed);

// The file as the operating system gives it; injected so the rules above run in unit tests.
struct UpdateStateFiles {
  // The file's bytes; nullopt when it does not exist or cannot be read.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read;
  // Replaces the file with `text` so that a reader sees the old text or the new one, never a
  // mix or nothing (a temporary file beside it, flushed, renamed over it); makes its folder.
  std::function<Result<void>(const std::filesystem::path&, std::string_view text)> replace;
};

UpdateState load_update_state(const std::filesystem::path& file, const UpdateStateFiles& files);
Result<void> store_update_state(const std::filesystem::path& file, const UpdateState& state,
                                const UpdateStateFiles& files);

// ---- provided by the platform layer (update_state_posix.cpp, update_state_win32.cpp) ---------

UpdateStateFiles native_update_state_files();

}  // namespace korvaset::updater
