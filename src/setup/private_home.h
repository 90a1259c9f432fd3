#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::setup {

// Takes group and other permissions away from $HOME/.corvane, its fixed
// directories and its configuration files, wherever an older version or the
// user left them open. Returns each path it changed; what does not exist is
// skipped.
Result<std::vector<std::string>> MakeHomePrivate();

// Refuses a home that someone else could change: `dir` (when it exists) and
// each directory above it must belong to this user or root and be writable
// by no one else, unless sticky (like /tmp), where others cannot rename or
// remove what is not theirs. Another user who could swap ~/.corvane could
// hand the server his certificate, token or Caddy.
Status CheckHomeOwnership(const std::string& dir);

}  // namespace corvane::setup
