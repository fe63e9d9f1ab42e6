// The stand-in's plumbing: the call record and command file, the UI thread and its posted tasks,
// reference counts with the objects still alive at exit, and the recorder of the shell's
// folder-and-select calls.
#include <shlobj.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "standin.hpp"

namespace standin {

namespace {

// Carries a task pointer in lparam; task_window_proc takes ownership of it.
constexpr UINT wm_task = WM_APP + 7;
constexpr UINT_PTR poll_timer = 1;

// Stays 0 until set_ui_thread runs; until then enter turns away each call as coming from the wrong
// thread.
DWORD ui_thread = 0;
HWND task_window = nullptr;
// Serialises the appends to calls.jsonl and the count updates in born and release. It is not
// recursive, so nothing that may record can run while it is held.
std::mutex record_mutex;
std::map<std::string, long> live;  // objects alive, by kind

// An unset variable, an empty one and a value too long for the buffer all come back as an empty
// string, so callers need only one test.
std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

// An empty result means that no folder is configured; record and poll_commands then do nothing.
std::wstring folder_file(const wchar_t* name) {
  const std::wstring dir = env(L"KORVASET_STANDIN_DIR");
  return dir.empty() ? std::wstring() : dir + L"\\" + name;
}

// Runs on the timer: reads what was appended since the last poll, runs each whole line and records
// its result. The offset lives as long as the process, so the command file may only grow.
void poll_commands() {
  static long long offset = 0;
  const std::wstring path = folder_file(L"commands.jsonl");
  if (path.empty()) return;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return;
  _fseeki64(f, offset, SEEK_SET);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  std::fclose(f);
  // Only whole lines: the test may be writing the next one.
  const auto end = text.rfind('\n');
  if (end == std::string::npos) return;
  // With {"id":1} and its newline followed by a half-written line, end is 8 and the offset moves
  // by 9, so the half line is read again next time. Moving it before the commands run keeps a
  // nested poll from running them twice.
  offset += static_cast<long long>(end + 1);
  std::size_t start = 0;
  while (start <= end) {
    const auto stop = text.find('\n', start);
    // Parsing without exceptions turns a malformed or empty line into a discarded value, which the
    // object test below skips.
    const auto command = json::parse(text.substr(start, stop - start), nullptr, false);
    start = stop + 1;
    if (!command.is_object()) continue;
    json done = run_command(command);
    // Echoes the command's id so that the result can be matched to it; a command without one gets
    // -1.
    done["done"] = command.value("id", -1);
    record(done);
  }
}

LRESULT CALLBACK task_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == wm_task) {
    // Owns the function that post allocated, so it is freed once the task has run.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  if (msg == WM_TIMER && wparam == poll_timer) {
    poll_commands();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The shell reveals finished downloads with SHOpenFolderAndSelectItems; the stand-in takes that
// import of the program's own import table, records the folder and items, and opens nothing.
std::string path_of(PCIDLIST_ABSOLUTE list) {
  // A list that names no file system path gives an empty string.
  wchar_t path[MAX_PATH * 4] = {};
  return SHGetPathFromIDListW(list, path) ? utf8(path) : std::string();
}

// Must keep the exact signature and calling convention of the function it replaces, because
// callers reach it straight through the patched import slot.
HRESULT WINAPI record_reveal(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY items,
                             DWORD flags) {
  json entry{{"call", "SHOpenFolderAndSelectItems"}, {"folder", path_of(folder)}, {"flags", flags}};
  entry["items"] = json::array();
  for (UINT i = 0; i < count; ++i) {
    // The items are relative to the folder, so each is joined to it to get a full path. ILCombine
    // allocates the joined list, which is freed in the same round.
    PIDLIST_ABSOLUTE full = ILCombine(folder, items[i]);
    entry["items"].push_back(path_of(full));
    ILFree(full);
  }
  // The thread is only noted here, not checked with enter, so a call from another thread is no
  // violation.
  entry["thread"] = GetCurrentThreadId() == ui_thread ? "ui" : "other";
  record(entry);
  return S_OK;
}

// Walks the import directory of the executable itself, since a null module name means the program
// and not this library. Calls made by other modules keep their own import slots.
void take_reveal_import() {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name;
       ++imp) {
    if (_stricmp(reinterpret_cast<char*>(base + imp->Name), "shell32.dll") != 0) continue;
    // The loader has overwritten FirstThunk with addresses, so the names must come from
    // OriginalFirstThunk. Both arrays run in step: the slot at the index of a name holds its
    // address.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal has no name entry; following its value as an address would read
      // unrelated memory.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), "SHOpenFolderAndSelectItems"))
        continue;
      DWORD old = 0;
      // The import table may be read-only, so the page is opened for the one write and then given
      // back its old protection.
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&record_reveal);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
    }
  }
}

// One function is generated per slot number, so the violation can tell which method was called.
// Only the object pointer is used; the call's other arguments are ignored.
template <std::size_t N>
HRESULT STDMETHODCALLTYPE unexpected_slot(Object* o) {
  violation("unexpected call of vtable slot " + std::to_string(N) + " of " + o->type_name);
  return E_NOTIMPL;
}

template <std::size_t... N>
std::array<void*, sizeof...(N)> make_unexpected_slots(std::index_sequence<N...>) {
  return {reinterpret_cast<void*>(&unexpected_slot<N>)...};
}

}  // namespace

std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  // The length -1 makes the count include the terminator, which the resize below removes: "é"
  // needs 3 bytes with it and ends as 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

// Allocated with the COM task allocator because the receiver frees it with CoTaskMemFree. Empty
// text still gives an allocated, empty string; null means the allocation failed.
LPWSTR co_string(const std::string& text) {
  const std::wstring w = wide(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

std::string setting(const char* name) {
  return utf8(env(wide(name).c_str()).c_str());
}

bool fault(const char* name) {
  // Commas on both sides make only whole names match: with "script,controller" the search for
  // ",script," succeeds and ",scr," fails.
  const std::string faults = "," + setting("KORVASET_STANDIN_FAULTS") + ",";
  return faults.find("," + std::string(name) + ",") != std::string::npos;
}

void record(json entry) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const auto ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // File time counts 100 ns steps from 1601. Dividing by 10000 gives milliseconds, and the
  // subtraction moves the start to 1970, so 116444736000000000 ticks become 0.
  entry["t"] = static_cast<long long>(ticks / 10000 - 11644473600000ULL);
  const std::wstring path = folder_file(L"calls.jsonl");
  if (path.empty()) return;
  std::lock_guard lock(record_mutex);
  // Opened and closed for each entry, so a reader sees finished lines while the program is still
  // running.
  if (FILE* f = _wfopen(path.c_str(), L"ab")) {
    // Invalid UTF-8 is replaced, where the default would throw. The dump escapes line breaks
    // inside strings, so an entry stays on one line.
    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void violation(const std::string& what) {
  record({{"violation", what}});
}

void set_ui_thread() {
  ui_thread = GetCurrentThreadId();
}

// Guards the methods bound to the UI thread: a false result has already been recorded as a
// violation, and the caller returns RPC_E_WRONG_THREAD.
bool enter(const char* what) {
  if (GetCurrentThreadId() == ui_thread) return true;
  violation(std::string(what) + " called from a thread other than the UI thread");
  return false;
}

bool is_single_threaded_apartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // Fails on a thread where COM is not initialised, which counts as not single-threaded.
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return false;
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

// The task runs from the message loop of the thread that owns task_window, after the current call
// has returned, and in the order of posting.
void post(std::function<void()> task) {
  PostMessageW(task_window, wm_task, 0,
               reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

// The calling thread comes to own the window, so tasks and commands run there and it must pump
// messages. A second call does nothing.
void start_control() {
  if (task_window) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = task_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"korvaset-webview2-stand-in";
  RegisterClassExW(&wc);
  task_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);
  SetTimer(task_window, poll_timer, 25, nullptr);
  take_reveal_import();
}

ULONG add_ref(Object* o) {
  return ++o->refs;
}

ULONG release(Object* o) {
  const ULONG left = --o->refs;
  if (left == 0) {
    {
      // The lock ends before destroy, which may release further objects or record and so take the
      // same mutex again.
      std::lock_guard lock(record_mutex);
      --live[o->type_name];
    }
    o->destroy(o);
  }
  return left;
}

void born(const char* kind) {
  std::lock_guard lock(record_mutex);
  ++live[kind];
}

// Treats the table as an array of pointers and fills only the null ones, so implemented methods
// stay and a repeated call changes nothing.
void fill_unexpected(void* vtable, std::size_t bytes) {
  static const auto slots = make_unexpected_slots(std::make_index_sequence<160>());
  auto** entries = static_cast<void**>(vtable);
  for (std::size_t i = 0; i < bytes / sizeof(void*) && i < slots.size(); ++i)
    if (!entries[i]) entries[i] = slots[i];
}

// Answers each listed interface with the same pointer, so the object's one vtable must fit the
// layout of all of them. Success adds a reference for the caller.
HRESULT query(Object* o, REFIID riid, void** out, std::initializer_list<const IID*> answers) {
  if (!out) return E_POINTER;
  for (const IID* iid : answers) {
    if (IsEqualIID(riid, *iid)) {
      add_ref(o);
      *out = o;
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace standin

// The objects still alive when the process ends: a shell that keeps COM's rules released all.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    standin::json alive = standin::json::object();
    // Kinds whose count is back at zero are left out, so a run that released everything records an
    // empty object.
    for (const auto& [kind, count] : standin::live)
      if (count) alive[kind] = count;
    standin::record({{"event", "exit"}, {"alive", alive}});
  }
  return TRUE;
}
