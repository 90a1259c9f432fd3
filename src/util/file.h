#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane {

// Makes sure a directory exists at `path`, creating it and any missing
// parents with `mode` (before the umask). Anything already at the path, or a
// status query failing for another reason than "no such file", counts as
// success and keeps its mode.
Status CreateDirectory(const std::string& path, mode_t mode);

// CreateDirectory with 0700, and an existing directory tightened to 0700.
Status CreatePrivateDirectory(const std::string& path);

// Writes `content` as the whole file at `path`, creating the parent directory
// first with `dirMode`. Atomic: a temporary file in the same directory is
// renamed over the target, so readers see the old or the new content, never a
// part. An existing file keeps its permission bits; a new one gets `mode`
// before the umask. The temporary file never has more than the final bits.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode, mode_t dirMode);

// Clears every permission bit of `path` outside `allowed` (0700 leaves the
// owner's). True when bits were cleared; false when there were none to clear
// or nothing is at the path.
Result<bool> RestrictMode(const std::string& path, mode_t allowed);

// As WriteFile, but the file is 0600 whatever it was before, and missing
// parents are made 0700: for files that only the owner may read.
Status WritePrivateFile(const std::string& path, std::string_view content);

// Writes all of `data` to `fd`, through short writes and interruptions; a
// descriptor that fails is left be, as there is nowhere to report it (a
// console, a closed pipe).
void WriteAll(int fd, std::string_view data);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Removes `path` and, for a directory, all it holds; symbolic links are
// removed, not followed. Nothing at the path is success.
Status RemoveTree(const std::string& path);

}  // namespace corvane
