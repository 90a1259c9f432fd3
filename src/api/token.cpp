#include "api/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/file.h"
#include "home/paths.h"

namespace corvane {
namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> APITokenPath() {
  return APITokenFilePath();
}

Result<std::string> LoadAPIToken() {
  const char* env = std::getenv("CORVANE_API_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(env);
  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  auto content = ReadFile(path.value());
  if (!content.ok()) return Error::Wrap("failed to read API token", content.error());
  std::string first = content.value().substr(0, content.value().find('\n'));
  std::string token = Trim(first);
  if (token.empty()) return Error(fmt::format("API token file {} is empty", path.value()));
  return token;
}

Result<std::string> EnsureAPIToken() {
  auto existing = LoadAPIToken();
  if (existing.ok()) return existing;
  if (existing.error().sys_errno() != ENOENT) return existing;

  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("failed to generate API token: {}", strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string token;
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);

  if (Status st = CreateDirectory(DirName(path.value()), kHomeDirMode); !st.ok()) {
    return st.error();
  }
  // O_EXCL: never replace a token another process wrote meanwhile.
  int fd = ::open(path.value().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return LoadAPIToken();
    return Error(fmt::format("failed to create API token file {}: {}", path.value(),
                             strerror(errno)));
  }
  std::string line = token + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return Error(fmt::format("failed to write API token file {}", path.value()));
  return token;
}

Result<std::string> EnsureServerAPIToken() {
  const char* env = std::getenv("CORVANE_API_TOKEN");
  const bool fromEnv = env != nullptr && *env != '\0';
  auto path = APITokenPath();
  if (!path.ok()) return path.error();
  // The mode is checked before the token is read, so a file others can read
  // is refused whatever it holds.
  struct stat st;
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

}  // namespace corvane
