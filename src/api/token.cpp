#include "api/token.h"

#include <fcntl.h>
#include <sys/random.h>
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

  if (Status st = CreateDirectory(DirName(path.value())); !st.ok()) return st.error();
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


}  // namespace corvane
