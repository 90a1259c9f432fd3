#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane {

// Makes sure a directory exists at `path`, creating missing parents with mode
// 0755. Anything already at the path, or a status query failing for another
// reason than "no such file", counts as success.
Status CreateDirectory(const std::string& path);

// Writes `content` as the whole file at `path`, creating the parent directory
// first. Atomic: a temporary file in the same directory is renamed over the
// target, so readers see the old or the new content, never a part. An existing
// file keeps its permission bits; a new one gets 0644 before the umask.
Status WriteFile(const std::string& path, std::string_view content);

// As WriteFile, but the file gets exactly `mode` (no umask), or WriteFile's
// rule when `mode` is empty.
Status WriteFileMode(const std::string& path, std::string_view content,
                     std::optional<mode_t> mode);
// WriteFileMode with 0600: for files that only the owner may read.
Status WritePrivateFile(const std::string& path, std::string_view content);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace corvane
