#include "util/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "util/path.h"

namespace corvane {
namespace {

Error SysError(const std::string& context, int err) {
  return Error(fmt::format("{}: {}", context, strerror(err)), err);
}

// mkdir -p; a directory made by someone else meanwhile is fine.
int MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (int err = MakeDirs(parent); err != 0) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Status CreateDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Status::Ok();
  if (errno != ENOENT) return Status::Ok();
  if (int err = MakeDirs(path); err != 0) {
    return Error::Wrap(fmt::format("failed to create directory {}", path),
                       SysError(fmt::format("mkdir {}", path), err));
  }
  return Status::Ok();
}

Status WriteFile(const std::string& path, std::string_view content) {
  return WriteFileMode(path, content, std::nullopt);
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  return WriteFileMode(path, content, 0600);
}

Status WriteFileMode(const std::string& path, std::string_view content,
                     std::optional<mode_t> mode) {
  if (Status st = CreateDirectory(DirName(path)); !st.ok()) return st;
  auto fail = [&](const std::string& op, int err) {
    return Error::Wrap(fmt::format("failed to write file {}", path),
                       SysError(fmt::format("{} {}", op, path), err));
  };

  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  std::string tmp = fmt::format("{}.tmp-{}", path, RandomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0644);
  if (fd < 0) return fail("open", errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write", err);
  };
  if (mode) {
    if (::fchmod(fd, *mode) != 0) return abandon(errno);
  } else if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    return abandon(errno);
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("close", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename", err);
  }
  return Status::Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError(fmt::format("open {}", path), errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return SysError(fmt::format("read {}", path), err);
    }
  }
  ::close(fd);
  return data;
}

}  // namespace corvane
