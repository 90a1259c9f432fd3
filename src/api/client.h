#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Attached as the cause of a request's error when no connection to the server
// could be made, so callers can tell "nothing there" from a failed exchange:
// error.Is(kServerUnreachable).
inline const std::string kServerUnreachable = "server unreachable";

// A reply from the control server.
struct APIReply {
  int status = 0;
  std::string body;
};

// Talks to the control server at a base URL ("http://host:port", optionally
// with a path prefix, or "unix:<socket path>"); endpoint paths are appended to it as they are, so a
// base ending in "/" gives a double slash. Sends the API token when there is
// one. Waits as long as the server holds a request.
class APIClient {
 public:
  static Result<APIClient> New(const std::string& baseURL, std::string token);

  Result<APIReply> Get(const std::string& path) const;
  Result<APIReply> Post(const std::string& path, const json::Value& body) const;
  Result<APIReply> Delete(const std::string& path) const;

  const std::string& baseURL() const { return baseURL_; }
  // Sends `name: value` with every request from now on.
  void SetHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }

 private:
  Result<APIReply> Send(const std::string& method, const std::string& path,
                        const std::string* body) const;
  std::string baseURL_;
  std::string origin_;  // scheme://host:port
  std::string prefix_;  // path part of the base URL
  std::string host_, port_, hostHeader_;
  std::string unixPath_;  // set for a unix: URL
  std::string token_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace corvane
