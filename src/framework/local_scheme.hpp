// Requests for the local asset origin as the framework passes them to the shell's resolver.
// Backends turn these into their web view's custom-scheme answers.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvaset::framework {

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // includes Content-Type
  std::string body;
};

// Takes the request's full address text and the backend's local origin; runs on the main
// thread.
using LocalSchemeHandler =
    std::function<LocalResponse(const std::string& url, const std::string& origin)>;

}  // namespace korvaset::framework
