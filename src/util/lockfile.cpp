/*
 * Takes an exclusive flock without waiting and ties it to an open descriptor, which the destructor
 * closes to release the lock; the file itself stays.
 */
#include "util/lockfile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace corvane {

Result<LockFile> LockFile::TryAcquire(const std::string& path) {
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(fmt::format("open {}", path), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Error(fmt::format("{} is locked by another process", path), ErrorCode::kBusy);
    return Error::FromErrno(fmt::format("flock {}", path), err);
  }
  return LockFile(fd);
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
