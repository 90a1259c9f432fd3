#include "flower/credential_store.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/logger.h"
#include "util/process.h"
#include "util/strings.h"

namespace corvane::flower {
namespace {

// Flower's OIDC plugin is the one whose token `flwr` sends as a bearer; its
// refresh is asked for only on a 401 that names Bearer, which the proxy
// never sends, so none is kept.
constexpr const char* kStoreProgram = R"(import base64, sys
from flwr.cli.auth_plugin import OidcCliPlugin
from flwr.supercore.auth.typing import AccountAuthCredentials
address, user = sys.argv[1], sys.argv[2]
secret = sys.stdin.readline().rstrip("\r\n")
if not secret:
    sys.exit("no secret on standard input")
token = base64.b64encode(f"{user}:{secret}".encode()).decode()
OidcCliPlugin(address).store_tokens(
    AccountAuthCredentials(access_token=token, refresh_token=""))
)";

}  // namespace

Status StoreProxyToken(const std::string& python, const std::string& address,
                       const std::string& user, const std::string& secretFile) {
  process::Options options;
  options.stdin_path = secretFile;
  options.timeout = std::chrono::seconds(60);
  process::Completed done;
  Status st = process::Run(python, {"-I", "-c", kStoreProgram, address, user}, options, &done);
  if (st.ok()) return st;
  std::string said{TrimSpace(done.output)};
  // Python's last line says why (a traceback ends with the exception).
  if (auto nl = said.rfind('\n'); nl != std::string::npos) said = said.substr(nl + 1);
  return Error::Wrap(fmt::format("Flower's credential store was not written{}",
                                 said.empty() ? "" : ": " + EscapeForLog(said)),
                     st.error());
}

}  // namespace corvane::flower
