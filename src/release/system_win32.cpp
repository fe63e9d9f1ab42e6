// Windows side of korvaset-release: the console through CONIN$/CONOUT$, C runtime descriptors,
// and files created with CREATE_NEW (owner-only ones with an access list naming only the user)
// and moved into place with MoveFileExW.
#include "base/system_win32.hpp"
// After windows.h, which the line above brings:
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

#include "base/utf8_path.hpp"
#include "release/system.hpp"

namespace korvaset::release {

namespace {

using win32::UniqueHandle;

// Memory from the SID and security descriptor conversions below comes from LocalAlloc and must go
// back through LocalFree, not delete.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::string describe(const std::filesystem::path& path, DWORD error) {
  return base::path_to_utf8(path) + ": " + win32::system_message(error);
}

// A regular file on disk opened for reading, with its size.
struct ReadableFile {
  UniqueHandle handle;
  std::uint64_t size;
};

Result<ReadableFile> open_regular_file(const std::filesystem::path& path) {
  // Sharing only for reading keeps other processes from opening the file to write or delete it
  // while this handle is open. A directory fails here, since opening one needs
  // FILE_FLAG_BACKUP_SEMANTICS.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    // The failure value is not null, so it is let go here to keep the wrapper from closing it as a
    // real handle.
    file.release();
    return fail(describe(path, ::GetLastError()));
  }
  LARGE_INTEGER size{};
  // The type check turns away pipes and consoles, which CreateFileW can open too but which have no
  // fixed size to map.
  if (!::GetFileSizeEx(file.get(), &size) || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(base::path_to_utf8(path) + ": not a regular file");
  }
  return ReadableFile{std::move(file), static_cast<std::uint64_t>(size.QuadPart)};
}

// "D:P(A;;FA;;;<the user's SID>)": full access for the current user, nothing inherited.
Result<std::wstring> owner_only_sddl() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail("cannot open the process token: " + win32::system_message(::GetLastError()));
  }
  UniqueHandle token(raw);
  // The first call passes no buffer and is expected to fail; it only reports the size needed. The
  // SID's length varies, so the size cannot be fixed beforehand.
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  // The TOKEN_USER in this buffer points at a SID stored in the same buffer, so it must live until
  // the SID has been converted.
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(raw, TokenUser, buffer.get(), size, &size)) {
    return fail("cannot read the current user: " + win32::system_message(::GetLastError()));
  }
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text)) {
    return fail("cannot name the current user: " + win32::system_message(::GetLastError()));
  }
  // Takes ownership before the string is built, so the text is freed even if that allocation
  // throws.
  std::unique_ptr<wchar_t, LocalFreer> owned(sid_text);
  return L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
}

}  // namespace

Result<updater::SecretBuffer> read_password_from_terminal(std::string_view prompt) {
  // Opened by name instead of using the standard handles, so the prompt still works when input or
  // output is redirected.
  UniqueHandle in(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  UniqueHandle out(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  DWORD saved = 0;
  if (in.get() == INVALID_HANDLE_VALUE || out.get() == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(in.get(), &saved)) {
    return fail("there is no console to read the password from");
  }
  const std::wstring wide_prompt = win32::to_wide(prompt);
  DWORD written = 0;
  ::WriteConsoleW(out.get(), wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &written,
                  nullptr);
  // Line input makes the read wait for Enter, and processed input leaves Ctrl+C and backspace to
  // the system; both are set whatever mode the console was in.
  const DWORD quiet =
      (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(in.get(), quiet)) return fail("cannot turn off the console's echo");

  // UTF-16 as typed, in a buffer that is wiped like the result.
  updater::SecretBuffer wide((kMaxPasswordBytes + 2) * sizeof(wchar_t));
  // Sized to the full capacity first, because ReadConsoleW writes into the memory directly. The
  // two extra units leave room for the "\r\n" that Enter adds.
  wide.resize(wide.capacity());
  auto* chars = reinterpret_cast<wchar_t*>(wide.data());
  // ReadConsoleW counts UTF-16 units, not bytes: 1026 units here for a buffer of 2052 bytes.
  const DWORD capacity = static_cast<DWORD>(kMaxPasswordBytes + 2);
  DWORD count = 0;
  // The result is kept and tested only after the mode is restored, so a failed read does not leave
  // the console without echo.
  const BOOL ok = ::ReadConsoleW(in.get(), chars, capacity, &count, nullptr);
  ::SetConsoleMode(in.get(), saved);
  ::WriteConsoleW(out.get(), L"\r\n", 2, &written, nullptr);
  if (!ok) return fail("cannot read the password from the console");
  while (count > 0 && (chars[count - 1] == L'\n' || chars[count - 1] == L'\r')) --count;

  updater::SecretBuffer line(kMaxPasswordBytes);
  // The first conversion only measures. Typing "é" and Enter gives three units, the line end is
  // stripped to leave one, and needed is 2 bytes. The limit applies to these UTF-8 bytes, not to
  // the characters typed.
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, chars, static_cast<int>(count), nullptr, 0,
                                           nullptr, nullptr);
  // For an empty line the conversion returns 0, which would otherwise look like a failure; an
  // empty password is passed on as an empty buffer.
  if (count > 0 && (needed <= 0 || static_cast<std::size_t>(needed) > line.capacity())) {
    return fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
  }
  line.resize(static_cast<std::size_t>(needed));
  if (count > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, chars, static_cast<int>(count),
                          reinterpret_cast<char*>(line.data()), needed, nullptr, nullptr);
  }
  return line;
}

// The descriptor stays open, and reading one byte at a time leaves whatever follows the line for
// its next reader.
Result<updater::SecretBuffer> read_password_from_fd(int fd) {
  if (::_get_osfhandle(fd) == -1) {
    return fail("--password-fd " + std::to_string(fd) + ": no such open descriptor");
  }
  updater::SecretBuffer line(kMaxPasswordBytes);
  while (true) {
    unsigned char c = 0;
    const int n = ::_read(fd, &c, 1);
    if (n < 0) return fail("cannot read the password from descriptor " + std::to_string(fd));
    if (n == 0 || c == '\n') break;
    // Checked before the buffer grows, so exactly 1024 bytes fit and one more before the line end
    // is an error, not a silent cut.
    if (line.size() == line.capacity()) {
      return fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
    }
    line.resize(line.size() + 1);
    line.data()[line.size() - 1] = c;
  }
  // In text mode the C runtime has already turned "\r\n" into "\n"; in binary mode the "\r" is
  // still there.
  if (!line.empty() && line.data()[line.size() - 1] == '\r') line.resize(line.size() - 1);
  return line;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  MappedFile m;
  m.size_ = static_cast<std::size_t>(file->size);
  if (m.size_ == 0) return m;  // an empty file cannot be mapped, and needs no mapping
  UniqueHandle mapping(
      ::CreateFileMappingW(file->handle.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  // Unlike CreateFileW, CreateFileMappingW reports failure with a null handle, so a plain test is
  // enough.
  if (!mapping) return fail(describe(path, ::GetLastError()));
  // Offset zero and length zero map everything from the start to the end of the file.
  m.data_ = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!m.data_) {
    m.size_ = 0;
    return fail(describe(path, ::GetLastError()));
  }
  return m;  // the view keeps the file and the mapping
}

Result<void> read_in_pieces(const std::filesystem::path& path,
                            const std::function<void(std::span<const unsigned char>)>& consume) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t total = file->size;
  // CreateFileMappingW refuses an empty file, so this succeeds without calling consume at all.
  if (total == 0) return {};
  UniqueHandle mapping(
      ::CreateFileMappingW(file->handle.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return fail(describe(path, ::GetLastError()));
  // Offsets are multiples of 2 MiB, as MapViewOfFile accepts only multiples of the allocation
  // granularity. A 5 MiB file gives pieces of 2, 2 and 1 MiB at offsets 0, 2 and 4 MiB.
  for (std::uint64_t at = 0; at < total; at += kFilePieceBytes) {
    // The minimum is taken in 64 bits and narrowed afterwards, so a remainder of 4 GiB or more is
    // not cut off in a 32-bit build.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePieceBytes, total - at));
    // The offset is passed as two 32-bit halves: 4 GiB + 2 MiB becomes high 1 and low 0x200000.
    void* piece = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, static_cast<DWORD>(at >> 32),
                                  static_cast<DWORD>(at & 0xFFFFFFFF), n);
    if (!piece) return fail(describe(path, ::GetLastError()));
    // The span is valid only during this call, since the view is unmapped right after it; consume
    // must not keep it.
    consume({static_cast<const unsigned char*>(piece), n});
    ::UnmapViewOfFile(piece);
  }
  return {};
}

// Can be called repeatedly: a null pointer means nothing is mapped, which is also the state of an
// empty or moved-from file.
void MappedFile::release() {
  if (data_) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<void> create_new_file(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes, FileAccess access) {
  // A null descriptor gives the file the default, inherited access; FALSE keeps child processes
  // from inheriting the handle.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // Must outlive the CreateFileW call, because sa only points at it.
  std::unique_ptr<void, LocalFreer> descriptor;
  if (access == FileAccess::owner_only) {
    auto sddl = owner_only_sddl();
    if (!sddl) return std::unexpected(sddl.error());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return fail("cannot build an owner-only access list: " +
                  win32::system_message(::GetLastError()));
    }
    descriptor.reset(sd);
    sa.lpSecurityDescriptor = sd;
  }
  // The access list is applied as the file is created, so an owner-only file is at no moment open
  // to others. CREATE_NEW fails on an existing name rather than overwriting it.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return fail(describe(path, ::GetLastError()));
  }
  std::size_t done = 0;
  DWORD error = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so large data goes out in steps of at most 1 GiB: 3 GiB
    // takes at least three writes. A short write continues from done.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &n, nullptr) || n == 0) {
      error = ::GetLastError();
      break;
    }
    done += n;
  }
  // On disk before it gets its name: a crash must not leave a named but empty file.
  if (!error && !::FlushFileBuffers(file.get())) error = ::GetLastError();
  // The file was opened without sharing, so it must be closed before DeleteFileW can remove it.
  // The error code was saved earlier, as these calls may change the last error.
  file.reset();
  if (error) {
    ::DeleteFileW(path.c_str());
    return fail(describe(path, error));
  }
  return {};
}

Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool replace) {
  // Write-through makes the call return only once the move is on disk. MOVEFILE_COPY_ALLOWED is
  // left out, so a move to another volume fails instead of becoming a copy that could be seen half
  // done.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) {
    const DWORD error = ::GetLastError();
    // Without replace, the move itself detects an existing target, so there is no gap between a
    // check and the move.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      return fail(base::path_to_utf8(to) + " exists already");
    }
    return fail(describe(to, error));
  }
  return {};
}

}  // namespace korvaset::release
