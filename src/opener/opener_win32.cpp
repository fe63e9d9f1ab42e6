// The external opener on Windows: ShellExecuteExW for addresses, and the shell's own
// "open folder and select items" for revealing files.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "base/system_win32.hpp"
#include "opener/opener.hpp"

namespace korvaset::opener {

namespace {

// ILFree on scope exit for every item list made so far.
struct ItemLists {
  std::vector<PIDLIST_ABSOLUTE> lists;
  ~ItemLists() {
    for (auto* l : lists) ILFree(l);
  }
};

}  // namespace

Result<void> open(const std::string& address, const std::optional<std::string>& program) {
  const std::wstring target = win32::to_wide(program ? *program : address);
  const std::wstring parameters = program ? win32::to_wide(address) : std::wstring();
  SHELLEXECUTEINFOW info{};
  static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
  info.cbSize = sizeof(info);
  info.lpFile = target.c_str();
  info.lpParameters = program ? parameters.c_str() : nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return fail(win32::system_message(GetLastError()));
  return {};
}

Result<void> reveal(std::span<const std::string> paths) {
  auto groups = group_for_reveal(paths);
  if (!groups) return std::unexpected(groups.error());
  // The shell's item lists need COM on this thread; a thread that already has another
  // apartment model keeps it (RPC_E_CHANGED_MODE), which serves just as well.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct ComGuard {
    bool owned;
    ~ComGuard() {
      if (owned) CoUninitialize();
    }
  } com_guard{SUCCEEDED(com)};

  for (const auto& group : *groups) {
    ItemLists lists;
    auto* folder = ILCreateFromPathW(group.folder.wstring().c_str());
    if (!folder)
      return fail("Failed to convert path '" + win32::from_wide(group.folder.wstring()) +
                  "' to ITEMIDLIST");
    lists.lists.push_back(folder);
    for (const auto& item : group.items) {
      auto* list = ILCreateFromPathW(item.wstring().c_str());
      if (!list)
        return fail("Failed to convert path '" + win32::from_wide(item.wstring()) +
                    "' to ITEMIDLIST");
      lists.lists.push_back(list);
    }
    std::vector<PCUITEMID_CHILD> children(lists.lists.begin() + 1, lists.lists.end());
    // A file manager that cannot be opened is not the caller's problem.
    SHOpenFolderAndSelectItems(folder, static_cast<UINT>(children.size()), children.data(), 0);
  }
  return {};
}

}  // namespace korvaset::opener
