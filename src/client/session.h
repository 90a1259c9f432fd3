#pragma once

// One conversation of a client command with the control server: where the
// server is, which token goes with it, and the exchange every command makes
// (request, the reply printed as it came with --json, a refusal turned into
// words a person can act on, the body decoded into its wire record).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/client.h"
#include "api/paths.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/result.h"

namespace corvane::client {

struct ClientOptions {
  std::string server;
  bool json = false;
  // The stack a command is about; empty: the default one, through /api/spin.
  std::string stack;
};

// The client commands' logger (no debug output).
const Logger& Log();

// Straight to the descriptor, like the Logger, so tables and messages keep
// their order.
void Print(std::string_view text);

// A reply body as it came for --json; on a terminal its control characters
// are escaped, as the server chose them.
void PrintBody(const std::string& body);

// The server to talk to: the flag, else $CORVANE_SERVER, else the local
// socket when it exists, else the local server's port.
std::string ServerURL(const std::string& flag);

bool IsSuccess(const api::APIReply& reply);

// The token to send and where it came from, to explain a refusal.
struct TokenInfo {
  std::string token;
  bool fromEnv = false;
  std::string filePath;   // $HOME/.corvane/config/api_token, or "" when HOME is unknown
  std::string loadError;  // why there is no token, when there is none
};

class Session {
 public:
  static Result<Session> Open(const ClientOptions& options);

  // The request alone; a failure to get any reply is explained.
  Result<api::APIReply> Send(std::string_view method, const std::string& path,
                             const json::Value* body = nullptr) const;

  // What a reply other than 2xx means, with the server's own message.
  Error Refusal(const api::APIReply& reply) const;

  // The reply's body as `Record`.
  template <typename Record>
  Result<Record> Decode(const api::APIReply& reply) const {
    auto body = json::DecodeFirst(reply.body);
    if (!body.ok()) {
      return Error(
          fmt::format("The server at {} sent a reply that is not JSON: {}", url_, body.message()));
    }
    auto record = Record::FromJSON(body.value());
    if (!record.ok()) {
      return Error(fmt::format("The server at {} sent a reply that cannot be read: {}", url_,
                               record.message()));
    }
    return record;
  }

  // Lets a command put a refusal in its own words.
  using Refused = std::function<Error(const api::APIReply& reply, Error refusal)>;

  // The exchange of every command: with `json` the reply is printed as it
  // came and nothing is left to render (empty); a reply other than 2xx is
  // the refusal; else the body decoded.
  template <typename Record>
  Result<std::optional<Record>> Exchange(std::string_view method, const std::string& path,
                                         bool json, const json::Value* body = nullptr,
                                         const Refused& refused = nullptr) const {
    auto reply = Send(method, path, body);
    if (!reply.ok()) return reply.error();
    if (json) PrintBody(reply->body);
    if (!IsSuccess(reply.value())) {
      Error refusal = Refusal(reply.value());
      return refused ? refused(reply.value(), std::move(refusal)) : refusal;
    }
    if (json) return std::optional<Record>();
    auto record = Decode<Record>(reply.value());
    if (!record.ok()) return record.error();
    return std::optional<Record>(std::move(record).value());
  }

  const std::string& url() const { return url_; }
  // The stack's path: /api/spin for the default one, else /api/stacks/NAME.
  const std::string& StackPath() const { return stack_path_; }
  // The stack's name as people read it in messages ("" for the default one).
  const std::string& stack() const { return stack_; }

 private:
  Session(api::APIClient client, std::string url, TokenInfo token, std::string stack)
      : client_(std::move(client)),
        url_(std::move(url)),
        token_(std::move(token)),
        stack_(std::move(stack)),
        stack_path_(stack_.empty() ? std::string(api::paths::kSpin)
                                   : api::paths::kStackPrefix + stack_) {}

  Result<api::APIReply> Explained(Result<api::APIReply> reply) const;
  Error TokenRefusal() const;

  api::APIClient client_;
  std::string url_;
  TokenInfo token_;
  std::string stack_;
  std::string stack_path_;
};

}  // namespace corvane::client
