#pragma once

#include <string>

#include "util/result.h"

namespace corvane {

// An advisory lock on a file (flock), held until the object is destroyed or
// the process ends, whichever comes first; the kernel drops it with the
// process, so a crash never leaves a stale lock behind.
class LockFile {
 public:
  // Creates the file (mode 0600) if needed and locks it without waiting.
  // Fails with an Error whose code is kExists when another process holds it.
  static Result<LockFile> TryAcquire(const std::string& path);

  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane
