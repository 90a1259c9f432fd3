#include "api/token.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/secret.h"

namespace corvane {

Result<std::string> APITokenPath() {
  return APITokenFilePath();
}

Result<std::string> LoadAPIToken() {
  const char* env = std::getenv("CORVANE_API_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(env);
  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  auto token = ReadSecretFile(path.value());
  if (!token.ok()) return Error::Wrap("failed to read API token", token.error());
  return token;
}

Result<std::string> EnsureAPIToken() {
  auto existing = LoadAPIToken();
  if (existing.ok()) return existing;
  if (existing.error().sys_errno() != ENOENT) return existing;

  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  auto token = EnsureSecretFile(path.value());
  if (!token.ok()) return Error::Wrap("failed to create API token", token.error());
  return token;
}

}  // namespace corvane
