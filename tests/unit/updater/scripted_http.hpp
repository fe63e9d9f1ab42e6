// Test helper: an HTTP client that answers every request with one scripted answer, delivered in
// chunks of a chosen size, and records the requests, the client options and how much body the
// caller took.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/http_client.hpp"

namespace korvaset::test_support {

struct ScriptedAnswer {
  std::optional<updater::UpdateErrorKind> error_before_head;
  int status = 200;
  updater::Headers headers;
  std::string body;
  std::size_t chunk_size = 4096;
  std::optional<updater::UpdateErrorKind> error_after_body;  // the connection breaks at the end
};

struct ScriptedHttp {
  ScriptedAnswer answer;
  struct Request {
    std::string url;
    updater::Headers headers;
  };
  std::vector<Request> requests;
  std::vector<updater::HttpClientOptions> clients;
  std::size_t body_bytes_taken = 0;

  class Client : public updater::HttpClient {
   public:
    explicit Client(ScriptedHttp& http) : http_(http) {}
    updater::UpdateResult<updater::StreamResult> stream(
        const std::string& url, const updater::Headers& headers,
        const updater::StreamHandlers& handlers) override {
      http_.requests.push_back({url, headers});
      const ScriptedAnswer& a = http_.answer;
      if (a.error_before_head) return updater::update_fail(*a.error_before_head, "scripted");
      updater::ResponseHead head{a.status, a.headers, url};
      if (!handlers.on_head(head)) return updater::StreamResult{head, true};
      for (std::size_t at = 0; at < a.body.size(); at += a.chunk_size) {
        const std::string_view chunk = std::string_view(a.body).substr(at, a.chunk_size);
        http_.body_bytes_taken += chunk.size();
        if (!handlers.on_chunk(chunk)) return updater::StreamResult{head, true};
      }
      if (a.error_after_body) return updater::update_fail(*a.error_after_body, "scripted");
      return updater::StreamResult{head, false};
    }

   private:
    ScriptedHttp& http_;
  };

  updater::HttpClientFactory factory() {
    return [this](const updater::HttpClientOptions& options)
               -> updater::UpdateResult<std::unique_ptr<updater::HttpClient>> {
      clients.push_back(options);
      return std::make_unique<Client>(*this);
    };
  }
};

}  // namespace korvaset::test_support
