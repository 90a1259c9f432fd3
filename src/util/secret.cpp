/*
 * Makes random hex secrets, keeps them in files with owner-only access and hashes secrets with
 * bcrypt. EnsureSecretFile first tries ReadSecretFile and calls RandomHex only when the file is
 * missing; creating the file exclusively decides which of several racing processes supplies the
 * secret. BcryptHash works apart from the files.
 */
#include "util/secret.h"
#include "util/strings.h"

#include <crypt.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/file.h"
#include "util/path.h"

namespace corvane {
namespace {}  // namespace

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from got.
  while (got < raw.size()) {
    ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("getrandom: {}", strerror(errno)), errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  // Two digits for each byte, so 32 bytes give 64 characters and 0x0a stays "0a".
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  // Without a line break find gives npos and substr keeps the whole text.
  std::string secret(TrimSpace(content.value().substr(0, content.value().find('\n'))));
  if (secret.empty()) return Error(fmt::format("secret file {} is empty", path));
  return secret;
}

Result<std::string> EnsureSecretFile(const std::string& path, size_t bytes) {
  const std::string dir = DirName(path);
  auto restrict = [](const std::string& p, mode_t mode) -> Status {
    if (::chmod(p.c_str(), mode) == 0) return Status::Ok();
    return Error(fmt::format("chmod {}: {}", p, strerror(errno)), errno);
  };
  auto existing = ReadSecretFile(path);
  if (existing.ok()) {
    // One left readable by an older version or by hand is closed again.
    if (Status st = restrict(dir, 0700); !st.ok()) return st.error();
    if (Status st = restrict(path, 0600); !st.ok()) return st.error();
    return existing;
  }
  // Only a missing file leads on to creation; an empty or unreadable one is returned as an error
  // and left as it is.
  if (!existing.error().IsNotFound()) return existing;

  auto secret = RandomHex(bytes);
  if (!secret.ok()) return secret;
  if (Status st = CreateDirectory(dir, 0700); !st.ok()) return st.error();
  if (Status st = restrict(dir, 0700); !st.ok()) return st.error();
  // O_EXCL: never replace a secret another process wrote meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ReadSecretFile(path);
    return Error(fmt::format("create {}: {}", path, strerror(errno)), errno);
  }
  std::string line = secret.value() + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close comes first in the expression so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Error(fmt::format("write {}", path));
  return secret;
}

Result<std::string> BcryptHash(const std::string& secret, int cost) {
  if (cost < 4 || cost > 31) return Error(fmt::format("bcrypt cost {} is not from 4 to 31", cost));
  // bcrypt reads at most 72 bytes and stops at a NUL: a longer or binary
  // secret would be checked only in part.
  if (secret.size() > 72 || secret.find('\0') != std::string::npos) {
    return Error("the secret is too long for bcrypt or holds a NUL");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: crypt takes them from the kernel.
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                         sizeof setting) == nullptr) {
    return Error(fmt::format("bcrypt salt: {}", std::strerror(errno)), errno);
  }
  // crypt_data is tens of kilobytes, so it goes on the heap, not the stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_rn(secret.c_str(), setting, data.get(), sizeof *data);
  // The crypt functions may signal failure by a string starting with '*' instead of a null
  // pointer.
  if (hash == nullptr || hash[0] != '$') {
    return Error(fmt::format("bcrypt: {}", std::strerror(errno)), errno);
  }
  return std::string(hash);
}

}  // namespace corvane
