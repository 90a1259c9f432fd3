/*
 * Finds, creates and vets the API token. LoadAPIToken only reads, EnsureAPIToken adds creation
 * when nothing is found, and EnsureServerAPIToken wraps that with checks on the file's mode and
 * the token's length. The environment variable wins over the file throughout.
 */
#include "api/token.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/secret.h"

namespace corvane::api {

Result<std::string> APITokenPath() { return home::APITokenFilePath(); }

Result<std::string> LoadAPIToken() {
  const char* env = std::getenv("CORVANE_API_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(env);
  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  auto token = ReadSecretFile(path.value());
  // EnsureAPIToken asks this wrapped error IsNotFound, so the wrapping has to keep the error's
  // kind.
  if (!token.ok()) return Error::Wrap("failed to read API token", token.error());
  return token;
}

Result<std::string> EnsureAPIToken() {
  auto existing = LoadAPIToken();
  if (existing.ok()) return existing;
  // Only a missing token leads to creation. A file that exists but cannot be read is returned as
  // an error, not replaced.
  if (!existing.error().IsNotFound()) return existing;

  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  auto token = EnsureSecretFile(path.value());
  if (!token.ok()) return Error::Wrap("failed to create API token", token.error());
  return token;
}

Result<std::string> EnsureServerAPIToken() {
  const char* env = std::getenv("CORVANE_API_TOKEN");
  // The same test as in LoadAPIToken, so the messages below name the source really used.
  const bool fromEnv = env != nullptr && *env != '\0';
  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  // The mode is checked before the token is read, so a file others can read
  // is refused whatever it holds.
  struct stat st;
  // 077 selects the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0. A file
  // that is not there fails stat and is created below.
  if (!fromEnv && ::stat(path.value().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return Error(fmt::format(
        "API token file {} is open to group or others (mode {:04o}); the token may be known "
        "already: make a new one (rm {} and run corvane start again) or, if it never left "
        "your account, run: chmod 600 {}",
        path.value(), st.st_mode & 07777, path.value(), path.value()));
  }
  auto token = EnsureAPIToken();
  if (!token.ok()) return token;
  if (token.value().size() < kMinAPITokenLength) {
    if (fromEnv) {
      return Error(fmt::format(
          "CORVANE_API_TOKEN is {} characters long, at least {} are needed: set it to a random "
          "value such as the output of: openssl rand -hex 32",
          token.value().size(), kMinAPITokenLength));
    }
    return Error(fmt::format(
        "API token in {} is {} characters long, at least {} are needed: remove the file and run "
        "corvane start again to make a new one",
        path.value(), token.value().size(), kMinAPITokenLength));
  }
  return token;
}

}  // namespace corvane::api
