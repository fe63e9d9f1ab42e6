// The stand-in WebView2 runtime (tests only): what its COM objects share. Every object is driven
// through the SDK's own C vtables, so a shell that calls the wrong slot lands on the wrong
// method (or on a recorder of unexpected slots). Every call worth seeing goes to the call record,
// every broken rule to a "violation" entry; tests fire events through a command file.
#pragma once

#define CINTERFACE
#define COBJMACROS
#include <windows.h>
// (windows.h first; WebView2.h relies on its types)
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WebView2.h"

namespace standin {

using json = nlohmann::json;

std::string utf8(const wchar_t* text);
std::wstring wide(const std::string& text);
// A string the receiver frees with CoTaskMemFree, as the runtime hands them out.
LPWSTR co_string(const std::string& text);

// The stand-in's settings, from the environment of the process it is loaded into:
//   KORVASET_STANDIN_DIR      folder of calls.jsonl (the record) and commands.jsonl
//   KORVASET_STANDIN_VERSION  the runtime version the loader entry point reports
//   KORVASET_STANDIN_FAULTS   comma-separated: environment-sync, environment, controller, script,
//                             navigation-held (no navigation ends by itself; the test ends them)
//   KORVASET_STANDIN_RUNTIME  "old": a runtime without ICoreWebView2_5 and later
std::string setting(const char* name);
bool fault(const char* name);

// Appends one entry (with the time "t" in ms since 1970) to the call record.
void record(json entry);
void violation(const std::string& what);

// The thread the environment was created on: the UI thread every later call must come from.
bool enter(const char* what);
void set_ui_thread();
bool is_single_threaded_apartment();
// Runs `task` later on the UI thread, from its message loop.
void post(std::function<void()> task);
// Starts reading commands.jsonl (on the UI thread) and recording the shell's reveal calls.
void start_control();

// The start of every stand-in object: the interface pointer handed out is the object's address.
struct Object {
  const void* vtbl;
  const char* type_name;  // the interface it stands for, in reports
  void (*destroy)(Object*);
  std::atomic<ULONG> refs{1};
};
ULONG add_ref(Object* o);
ULONG release(Object* o);
void born(const char* kind);

template <typename Interface>
Object* as_object(Interface* i) {
  return reinterpret_cast<Object*>(i);
}
template <typename Interface>
Interface* as(Object* o) {
  return reinterpret_cast<Interface*>(o);
}
template <typename T>
T* self(void* i) {
  return static_cast<T*>(reinterpret_cast<Object*>(i));
}

// Fills every slot a vtable leaves empty with a recorder of the unexpected call.
void fill_unexpected(void* vtable, std::size_t bytes);

// QueryInterface answering the given interfaces with the object itself.
HRESULT query(Object* o, REFIID riid, void** out, std::initializer_list<const IID*> answers);

// IUnknown of a stand-in object, for a designated vtable initialiser.
#define STANDIN_IUNKNOWN(Interface, ...)                                                   \
  .QueryInterface = [](Interface* t, REFIID riid, void** out) -> HRESULT {                 \
    return standin::query(standin::as_object(t), riid, out, {&IID_IUnknown, __VA_ARGS__}); \
  },                                                                                       \
  .AddRef = [](Interface* t) -> ULONG { return standin::add_ref(standin::as_object(t)); }, \
  .Release = [](Interface* t) -> ULONG { return standin::release(standin::as_object(t)); }

// The environment the loader entry points create; false when a documented precondition fails
// (the HRESULT says which).
HRESULT create_environment(const char* entry_point, PCWSTR user_data_folder, IUnknown* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Runs one command of the test (see control.cpp) and returns what came of it.
json run_command(const json& command);

}  // namespace standin
