/*
 * Keeps other users away from Corvane's directories and files. MakeHomePrivate tightens modes and
 * returns the paths it changed, while CheckHomeOwnership changes nothing and only judges a path
 * and the directories above it.
 */
#include "setup/private_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"

namespace corvane::setup {

Result<std::vector<std::string>> MakeHomePrivate() {
  auto dirs = home::CorvaneDirectories();
  if (!dirs.ok()) return dirs.error();
  // Both lists are fetched before the first mode is touched, so a failure to work them out changes
  // nothing.
  auto files = home::PrivateConfigFiles();
  if (!files.ok()) return files.error();

  std::vector<std::string> changed;
  auto restrict = [&](const std::string& path, mode_t allowed) -> Status {
    auto done = RestrictMode(path, allowed);
    if (!done.ok()) return Error::Wrap("failed to make " + path + " private", done.error());
    if (done.value()) changed.push_back(path);
    return Status::Ok();
  };
  for (const auto& dir : dirs.value()) {
    if (Status st = restrict(dir, home::kHomeDirMode); !st.ok()) return st.error();
  }
  for (const auto& file : files.value()) {
    if (Status st = restrict(file, home::kHomeFileMode); !st.ok()) return st.error();
  }
  return changed;
}

// Goes from dir up to the root, as whoever can write to a directory can rename or replace what is
// in it, however tight the modes below are. A missing level is skipped, but its parents are still
// checked.
Status CheckHomeOwnership(const std::string& dir) {
  const uid_t me = ::getuid();
  std::string path = dir;
  while (!path.empty() && path.back() == '/' && path.size() > 1) path.pop_back();
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // Not made yet: it will be, 0700.
      if (errno != ENOENT) {
        return Error(fmt::format("cannot check {}: {}", path, std::strerror(errno)), errno);
      }
    } else {
      if (st.st_uid != me && st.st_uid != 0) {
        return Error(
            fmt::format("{} belongs to another user (uid {}); Corvane keeps its secrets only "
                        "under directories that you or root own",
                        path, st.st_uid));
      }
      const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      // In a sticky directory users cannot remove or rename each other's entries, so /tmp with
      // mode 1777 passes where a plain 0775 directory fails.
      if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
        return Error(fmt::format("{} can be changed by other users (mode {:o}); run chmod go-w {}",
                                 path, st.st_mode & 07777, path));
      }
    }
    if (path == "/" || path.empty()) break;
    size_t slash = path.rfind('/');
    // "/home" becomes "/", which gets its own turn. A relative path ends after its first
    // component, where no slash is left.
    path = slash == 0 ? "/" : path.substr(0, slash);
    if (slash == std::string::npos) break;
  }
  return Status::Ok();
}

}  // namespace corvane::setup
