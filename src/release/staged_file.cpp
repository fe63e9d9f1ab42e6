/*
 * Keeps the life cycle of a staged output file, from a temporary sibling to its final name or its
 * removal, and the ownership moves of a mapped file. A non-empty temp_ means that a temporary file
 * is still owned, and commit, moves and destruction all keep to that. The system calls lie behind
 * create_new_file, move_into_place and MappedFile::release, which each platform supplies.
 */
#include <system_error>
#include <utility>

#include "base/utf8_path.hpp"
#include "release/system.hpp"
#include "updater/install.hpp"

namespace korvaset::release {

namespace {

constexpr std::size_t kTempSuffixLength = 6;

}  // namespace

Result<StagedFile> StagedFile::write(const std::filesystem::path& path,
                                     std::span<const unsigned char> bytes, FileAccess access) {
  std::filesystem::path temp = path;
  // Appended to the name, so the file stays in the target's folder and the later move need not
  // cross file systems.
  temp += base::path_from_utf8(".tmp-" + updater::random_alphanumerics(kTempSuffixLength));
  // Fails if the temporary name is taken and removes what it had created on a write error, so no
  // StagedFile is needed for cleanup.
  if (auto r = create_new_file(temp, bytes, access); !r) return std::unexpected(r.error());
  return StagedFile(path, std::move(temp));
}

Result<StagedFile> StagedFile::write(const std::filesystem::path& path, std::string_view text,
                                     FileAccess access) {
  return write(path, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, access);
}

Result<void> StagedFile::commit(bool replace) {
  if (temp_.empty()) return fail(base::path_to_utf8(path_) + ": nothing staged");
  auto moved = move_into_place(temp_, path_, replace);
  if (!moved) {
    discard();
    return moved;
  }
  // The temporary name is gone; clearing it keeps the destructor from removing anything and makes
  // a second commit fail.
  temp_.clear();
  return {};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)) {
  // A moved-from path has an unspecified value, so it is cleared explicitly; otherwise both
  // objects might try to remove the file.
  other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (temp_.empty()) return;
  std::error_code ec;
  // Runs from the destructor and a noexcept move, so an error is dropped rather than thrown.
  std::filesystem::remove(temp_, ec);
  temp_.clear();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmaps the current view before taking over the other; the self-check keeps an object from
    // unmapping what it is about to keep.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

}  // namespace korvaset::release
