/*
 * Finds the control server and the API token, sends a command's requests and puts failures into
 * words. Open settles the address first, then the token, and builds the API client from both. Send
 * passes each outcome through Explained, which rewords a call that got no reply at all; a reply
 * with a failing status comes back as it is, for the caller to hand to Refusal, which leaves a 401
 * to TokenRefusal. The address and the token's origin stay in the session for these messages.
 */
#include "client/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "api/token.h"
#include "api/wire.h"
#include "home/paths.h"
#include "util/fd.h"
#include "util/file.h"

namespace corvane::client {
namespace {

// Without the socket: the local server's port, over TLS with the pinned CA.
constexpr const char* kDefaultServer = "https://127.0.0.1:8080";

// A missing token is no error here: the reason is kept in loadError and told only if the server
// answers 401. The path is looked up apart from the token, so TokenRefusal can name the file even
// when loading failed.
TokenInfo FindToken() {
  TokenInfo info;
  if (auto path = api::APITokenPath(); path.ok()) info.filePath = path.value();
  const char* env = std::getenv("CORVANE_API_TOKEN");
  info.fromEnv = env != nullptr && *env != '\0';
  auto token = api::LoadAPIToken();
  if (token.ok()) {
    info.token = token.value();
  } else {
    info.loadError = token.message();
  }
  return info;
}

}  // namespace

const Logger& Log() {
  static const Logger logger = NewLogger(false);
  return logger;
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void PrintBody(const std::string& body) {
  // Piped output keeps the exact bytes, as escaping would change the JSON a script reads.
  Print(::isatty(STDOUT_FILENO) ? EscapeForTerminal(body) : body);
}

std::string ServerURL(const std::string& flag) {
  std::string url = flag;
  if (url.empty()) {
    const char* env = std::getenv("CORVANE_SERVER");
    // A variable set to nothing counts as unset, so the search goes on to the socket.
    url = env != nullptr && *env != '\0' ? env : "";
  }
  if (url.empty()) {
    // A server on this machine listens on a private socket too.
    struct stat st;
    auto sock = home::APISocketPath();
    // The type is checked too: a regular file at this path falls through to the default port.
    if (sock.ok() && ::stat(sock.value().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return "unix:" + sock.value();
    }
    url = kDefaultServer;
  }
  if (url.rfind("unix:", 0) == 0) return url;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // Endpoint paths are appended as they are; "http://h:p/" would give "//api".
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

bool IsSuccess(const api::APIReply& reply) { return reply.status >= 200 && reply.status < 300; }

Result<Session> Session::Open(const ClientOptions& options) {
  // The name goes into the request's path: only a stack name will do.
  if (!options.stack.empty() && !api::IsStackName(options.stack)) {
    return Error(fmt::format("\"{}\" is no stack name: 1 to 32 of a-z, 0-9 and -",
                             EscapeForTerminal(options.stack)));
  }
  std::string url = ServerURL(options.server);
  TokenInfo token = FindToken();
  auto client = api::APIClient::New(url, token.token, api::DefaultAPITrust());
  if (!client.ok()) {
    return Error(fmt::format("Invalid server address {}: {}", url, client.message()));
  }
  // The url is moved only now, since building the client and its error message both read it.
  return Session(std::move(client).value(), std::move(url), std::move(token), options.stack);
}

Result<api::APIReply> Session::Send(std::string_view method, const std::string& path,
                                    const json::Value* body) const {
  // A POST without a body sends an empty JSON object. With another method the body is ignored, and
  // a method that is neither POST nor DELETE goes out as GET.
  if (method == "POST") return Explained(client_.Post(path, body ? *body : json::Value::object()));
  if (method == "DELETE") return Explained(client_.Delete(path));
  return Explained(client_.Get(path));
}

Error Session::Refusal(const api::APIReply& reply) const {
  if (reply.status == 401) return TokenRefusal();
  // A refusal of /api/spin carries a message, any other an error; every text
  // the server sent is escaped: a reply must not drive the terminal it is
  // printed on (ESC sequences, BEL, a CR that hides a line).
  std::string message;
  if (auto body = json::DecodeFirst(reply.body); body.ok()) {
    // Both records are tried on the same JSON; an empty Message counts as none, so ErrorBody still
    // gets its turn.
    if (auto spin = api::SpinResponse::FromJSON(body.value()); spin.ok()) message = spin->Message;
    if (message.empty()) {
      if (auto error = api::ErrorBody::FromJSON(body.value()); error.ok()) message = error->Error;
    }
  }
  message = EscapeForTerminal(message);
  if (message.empty()) {
    return Error(fmt::format("The server at {} answered HTTP {}", url_, reply.status));
  }
  // With the message "busy", a 503 reads "Server error: busy" and a 409 just "busy".
  if (reply.status >= 500) return Error(fmt::format("Server error: {}", message));
  return Error(message);
}

Result<api::APIReply> Session::Explained(Result<api::APIReply> reply) const {
  if (reply.ok()) return reply;
  if (reply.error().code() == ErrorCode::kUnavailable) {
    return Error::WrapWith(
        fmt::format("Cannot reach the Corvane server at {}: nothing accepted the connection. "
                    "Start it with `corvane start`, or name the right address with --server "
                    "or CORVANE_SERVER.",
                    url_),
        reply.error());
  }
  return Error::WrapWith(
      fmt::format("No reply from the Corvane server at {}: {}", url_, reply.message()),
      reply.error());
}

Error Session::TokenRefusal() const {
  std::string file = token_.filePath.empty() ? "$HOME/.corvane/config/api_token" : token_.filePath;
  if (token_.token.empty()) {
    return Error(fmt::format(
        "The server at {} wants an API token and none was found ({}). Set CORVANE_API_TOKEN "
        "or put the server's token in {}.",
        url_, token_.loadError, file));
  }
  std::string source = token_.fromEnv ? "CORVANE_API_TOKEN" : file;
  return Error(fmt::format(
      "The server at {} refused the API token (401): the token from {} did not match its "
      "own. The server's token is the first line of {} (unless it was started with "
      "CORVANE_API_TOKEN).",
      url_, source, file));
}

}  // namespace corvane::client
