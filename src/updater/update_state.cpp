#include "updater/update_state.hpp"

#include <nlohmann/json.hpp>

namespace korvaset::updater {

namespace {

// A real file is a few dozen bytes; anything far larger is not ours and is not parsed.
constexpr std::size_t kMaxStateBytes = 64 * 1024;

}  // namespace

std::filesystem::path update_state_file(const std::filesystem::path& local_data,
                                        std::string_view identifier) {
  return local_data / (std::string(identifier) + std::string(kUpdateStateFolderSuffix)) /
         std::string(kUpdateStateFileName);
}

UpdateState parse_update_state(std::string_view text) {
  UpdateState state;
  if (text.size() > kMaxStateBytes) return state;
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return state;
  if (const auto it = json.find(kFailedVersionKey); it != json.end() && it->is_string()) {
    if (auto v = base::parse_version(base::strip_v(it->get_ref<const std::string&>()))) {
      state.failed_version = std::move(*v);
    }
  }
  if (const auto it = json.find(kNoticePendingKey); it != json.end() && it->is_boolean()) {
    state.notice_pending = it->get<bool>();
  }
  return state;
}

std::string serialize_update_state(const UpdateState& state) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (state.failed_version) json[kFailedVersionKey] = state.failed_version->text();
  if (state.notice_pending) json[kNoticePendingKey] = true;
  return json.dump() + "\n";
}

bool is_failed_version(const UpdateState& state, const base::Version& offered) {
  return state.failed_version && *state.failed_version == offered;
}

UpdateState with_failed_update(UpdateState state, const base::Version& failed) {
  state.failed_version = failed;
  state.notice_pending = true;
  return state;
}

UpdateState load_update_state(const std::filesystem::path& file, const UpdateStateFiles& files) {
  if (!files.read) return {};
  const auto text = files.read(file);
  return text ? parse_update_state(*text) : UpdateState{};
}

Result<void> store_update_state(const std::filesystem::path& file, const UpdateState& state,
                                const UpdateStateFiles& files) {
  if (!files.replace) return fail("no way to write " + file.string());
  return files.replace(file, serialize_update_state(state));
}

}  // namespace korvaset::updater
