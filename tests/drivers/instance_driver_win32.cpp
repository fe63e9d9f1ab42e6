// Test driver for the Windows single-instance guard, linked against the real guard code.
//
//   instance_driver [args…]          the facility's two roles: the first launch takes the lock,
//                                    opens the message window and serves; a later launch
//                                    forwards its working directory and arguments and exits 0
//   instance_driver --send KIND HEX  sends one WM_COPYDATA of KIND with the bytes HEX to the
//                                    running instance and prints "answer=<n>"
//
// The first instance appends one JSON line per message to the file named by the environment
// variable KORVASET_INSTANCE_LOG: {"kind":…, "answer":…, "cwd":…, "args":[…]} ("cwd"/"args"
// only for kinds that carry them). It prints "ready" once later launches can find it.

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/system_win32.hpp"
#include "instance/guard.hpp"
#include "instance/transport.hpp"

namespace {

using namespace korvaset;

const char* const identifier = "com.korvaset.masaustu";

void append_log(const nlohmann::json& line) {
  const char* path = std::getenv("KORVASET_INSTANCE_LOG");
  if (!path) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line.dump() << "\n";
}

int serve(std::unique_ptr<instance::Held> lock) {
  auto endpoint = instance::open_endpoint(
      identifier, [](std::uint64_t kind, std::string_view payload) -> std::uint64_t {
        nlohmann::json line{{"kind", kind}};
        const auto answer = instance::handle_message(kind, payload, [&](const auto& forwarded) {
          line["cwd"] = forwarded.cwd;
          line["args"] = forwarded.args;
        });
        line["answer"] = answer;
        append_log(line);
        return answer;
      });
  if (!endpoint) {
    std::printf("endpoint failed: %s\n", endpoint.error().message.c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  endpoint->reset();
  lock.reset();
  return 0;
}

int forward() {
  std::unique_ptr<instance::Link> link;
  instance::ForwardSteps steps;
  steps.find = [&] { return (link = instance::connect_to_endpoint(identifier)) != nullptr; };
  steps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  steps.send = [&](std::uint64_t kind, std::string_view payload, std::chrono::milliseconds t) {
    return link->send(kind, payload, t);
  };
  const auto payload =
      instance::encode_payload(instance::current_directory(), instance::command_line());
  if (auto diagnostic = instance::forward_to_running_instance(steps, payload))
    std::printf("diagnostic: %s\n", diagnostic->c_str());
  else
    std::printf("forwarded\n");
  return 0;
}

int send_raw(const std::string& kind_text, const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const std::wstring cls = win32::to_wide(std::string(identifier) + "-sic");
  const std::wstring title = win32::to_wide(instance::endpoint_name(identifier));
  HWND hwnd = FindWindowW(cls.c_str(), title.c_str());
  if (!hwnd) {
    std::printf("not found\n");
    return 3;
  }
  COPYDATASTRUCT data{};
  data.dwData = std::stoull(kind_text);
  data.cbData = static_cast<DWORD>(bytes.size());
  data.lpData = bytes.empty() ? nullptr : bytes.data();
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                           10000, &answer)) {
    std::printf("send failed %lu\n", GetLastError());
    return 4;
  }
  std::printf("answer=%llu\n", static_cast<unsigned long long>(answer));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"--send")
    return send_raw(win32::from_wide(argv[2]), win32::from_wide(argv[3]));
  auto attempt = instance::take_instance_lock(identifier);
  if (instance::role_for(attempt.outcome) == instance::Role::later_launch) return forward();
  return serve(std::move(attempt.lock));
}
