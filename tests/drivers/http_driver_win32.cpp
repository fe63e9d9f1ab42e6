// Test driver for the WinHTTP client: one GET, then "status=<n> url=<final address>" and the
// body on the following lines, or "error=<kind>: <message>".
//
//   http_driver [--allow-http] [--insecure] URL [Name: value]…
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/system_win32.hpp"
#include "updater/http_client.hpp"

// Exits with 2 when no URL is given, 1 when the client or the request fails, and 0 for any
// response, whatever its status.
int wmain(int argc, wchar_t** argv) {
  using namespace korvaset;
  updater::HttpClientOptions options;
  options.user_agent = updater::updater_user_agent();
  int i = 1;
  // Options must precede the URL: the first argument not starting with "-" ends them. Unknown
  // options are skipped silently.
  for (; i < argc && argv[i][0] == L'-'; ++i) {
    const std::wstring flag = argv[i];
    if (flag == L"--allow-http") options.allow_http = true;
    if (flag == L"--insecure")
      options.accept_invalid_certs = options.accept_invalid_hostnames = true;
  }
  if (i >= argc) return 2;
  // The increment leaves i at the first header argument.
  const std::string url = win32::from_wide(argv[i++]);
  updater::Headers headers;
  for (; i < argc; ++i) {
    const std::string line = win32::from_wide(argv[i]);
    // Splits at the first ": " only, so "X-Note: a: b" gives the name "X-Note" and the value "a:
    // b". An argument without that separator is dropped.
    const auto colon = line.find(": ");
    if (colon != std::string::npos)
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  auto client = updater::make_http_client(options);
  if (!client) {
    std::printf("error=%s: %s\n", std::string(updater::to_string(client.error().kind)).c_str(),
                client.error().message.c_str());
    return 1;
  }
  auto response = (*client)->get(url, headers);
  if (!response) {
    std::printf("error=%s: %s\n", std::string(updater::to_string(response.error().kind)).c_str(),
                response.error().message.c_str());
    return 1;
  }
  std::printf("status=%d url=%s\n%s", response->head.status, response->head.url.c_str(),
              response->body.c_str());
  return 0;
}
