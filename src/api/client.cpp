#include "api/client.h"

#include <httplib.h>

#include <fmt/format.h>

namespace corvane {
namespace {
// Longer than the server's 300-second hold of GET /api/flower/server.
constexpr time_t kReadTimeoutSeconds = 330;
constexpr time_t kConnectTimeoutSeconds = 10;
}  // namespace

Result<APIClient> APIClient::New(const std::string& baseURL, std::string token) {
  size_t scheme = baseURL.find("://");
  if (scheme == std::string::npos) return Error(fmt::format("invalid server URL {}", baseURL));
  std::string schemeName = baseURL.substr(0, scheme);
  if (schemeName != "http") {
    return Error(fmt::format("unsupported scheme in server URL {}", baseURL));
  }
  size_t pathStart = baseURL.find('/', scheme + 3);
  APIClient c;
  c.baseURL_ = baseURL;
  c.origin_ = baseURL.substr(0, pathStart);
  c.prefix_ = pathStart == std::string::npos ? "" : baseURL.substr(pathStart);
  if (c.origin_.size() <= scheme + 3) return Error(fmt::format("invalid server URL {}", baseURL));
  c.token_ = std::move(token);
  return c;
}

Result<APIReply> APIClient::Send(const std::string& method, const std::string& path,
                                 const std::string* body) const {
  httplib::Client cli(origin_);
  cli.set_connection_timeout(kConnectTimeoutSeconds, 0);
  cli.set_read_timeout(kReadTimeoutSeconds, 0);
  cli.set_write_timeout(kConnectTimeoutSeconds, 0);
  httplib::Headers headers;
  if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
  std::string target = prefix_ + path;
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    r = cli.Get(target, headers);
  } else if (method == "POST") {
    r = cli.Post(target, headers, *body, "application/json");
  } else {
    r = cli.Delete(target, headers);
  }
  if (!r) {
    std::string message =
        fmt::format("{} {}{}: {}", method, origin_, target, httplib::to_string(r.error()));
    if (r.error() == httplib::Error::Connection || r.error() == httplib::Error::ConnectionTimeout) {
      return Error::WrapWith(std::move(message), Error(kServerUnreachable));
    }
    return Error(std::move(message));
  }
  return APIReply{r->status, r->body};
}

Result<APIReply> APIClient::Get(const std::string& path) const { return Send("GET", path, nullptr); }

Result<APIReply> APIClient::Post(const std::string& path, const json::Value& body) const {
  std::string text = json::Encode(body);
  return Send("POST", path, &text);
}

Result<APIReply> APIClient::Delete(const std::string& path) const {
  return Send("DELETE", path, nullptr);
}

}  // namespace corvane
