/*
 * Makes, reads, replaces, restricts and removes files through POSIX calls and std::filesystem,
 * with errno kept in the returned errors. Both public writers only choose settings for
 * WriteAtomically, which makes the parent directory, fills a temporary file beside the target,
 * syncs it and renames it into place, in that order. A failure between open and rename removes the
 * temporary file and leaves the target as it was. Calls share no state but a random generator per
 * thread.
 */
#include "util/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "util/path.h"

namespace corvane {
namespace {

// mkdir -p; a directory made by someone else meanwhile is fine.
int MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = DirName(path);
  // mkdir makes one level only, so parents come first; the recursion stops at a directory that
  // exists, "." or "/".
  if (parent != path && parent != "." && parent != "/") {
    if (int err = MakeDirs(parent, mode); err != 0) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string RandomSuffix() {
  // One generator per thread needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Status CreateDirectory(const std::string& path, mode_t mode) {
  struct stat st;
  int err = 0;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    // A regular file at the path is an error, not success; stat follows links, so a link to a
    // directory passes.
    err = ENOTDIR;
  } else if (errno != ENOENT) {
    // Under a regular file (ENOTDIR) or behind a closed door: nothing to make.
    err = errno;
  } else {
    err = MakeDirs(path, mode);
  }
  if (err != 0) {
    return Error::Wrap(fmt::format("failed to create directory {}", path),
                       Error::FromErrno(fmt::format("mkdir {}", path), err));
  }
  return Status::Ok();
}

Status CreatePrivateDirectory(const std::string& path) {
  if (Status st = CreateDirectory(path, 0700); !st.ok()) return st;
  // Needed even after success: CreateDirectory leaves the mode of an existing directory alone.
  if (::chmod(path.c_str(), 0700) != 0) {
    return Error(fmt::format("chmod {}: {}", path, strerror(errno)), errno);
  }
  return Status::Ok();
}

namespace {

// The atomic write behind WriteFile and WritePrivateFile: a new file gets
// `mode` before the umask; an existing one keeps its bits, unless `exact`,
// which sets `mode` itself whatever the file had.
Status WriteAtomically(const std::string& path, std::string_view content, mode_t mode, bool exact,
                       mode_t dirMode) {
  if (Status st = CreateDirectory(DirName(path), dirMode); !st.ok()) return st;
  auto fail = [&](const std::string& op, int err) {
    return Error::Wrap(fmt::format("failed to write file {}", path),
                       Error::FromErrno(fmt::format("{} {}", op, path), err));
  };

  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  // The same directory means the same file system, without which rename would fail.
  std::string tmp = fmt::format("{}.tmp-{}", path, RandomSuffix());
  // Owner-only until the final bits are set, so the new content of a private
  // file is never readable by others, not even for a moment.
  const mode_t initial = exists || exact ? 0600 : mode;
  // O_EXCL refuses a name already taken, so two writers cannot fill the same temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, initial);
  if (fd < 0) return fail("open", errno);
  // The caller's errno arrives by value, before close and unlink can overwrite it.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write", err);
  };
  // fchmod ignores the umask, so `exact` gives precisely `mode`. A new file without `exact` skips
  // both branches and keeps what open gave it: 0666 under umask 022 becomes 0644.
  if (exact) {
    if (::fchmod(fd, mode) != 0) return abandon(errno);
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
  // Synced before the rename, so that a crash should not leave the new name on unwritten data.
  if (::fsync(fd) != 0) return abandon(errno);
  // The descriptor must not be closed twice, so this path unlinks by itself instead of calling
  // `abandon`.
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

}  // namespace

Status WriteFile(const std::string& path, std::string_view content, mode_t mode, mode_t dirMode) {
  return WriteAtomically(path, content, mode, false, dirMode);
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  return WriteAtomically(path, content, 0600, true, 0700);
}

// Also false for a dangling link or when a parent directory cannot be searched.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> RestrictMode(const std::string& path, mode_t allowed) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::FromErrno(fmt::format("stat {}", path), errno);
  }
  const mode_t bits = st.st_mode & 07777;
  // With `allowed` 0700, mode 0644 has 044 outside it and becomes 0600; bits are only removed,
  // never added.
  if ((bits & ~allowed) == 0) return false;
  if (::chmod(path.c_str(), bits & allowed) != 0) {
    return Error::FromErrno(fmt::format("chmod {}", path), errno);
  }
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(fmt::format("open {}", path), errno);
  std::string data;
  char buf[65536];
  for (;;) {
    // Reads until 0 bytes come back instead of asking for the size first; an interrupted read just
    // goes round again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close can change errno.
      int err = errno;
      ::close(fd);
      return Error::FromErrno(fmt::format("read {}", path), err);
    }
  }
  ::close(fd);
  return data;
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code form reports failure without a filesystem exception; part of the tree may
  // already be gone by then.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error(fmt::format("remove {}: {}", path, ec.message()), ec.value());
  return Status::Ok();
}

}  // namespace corvane
