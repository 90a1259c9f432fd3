#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace corvane {

// Takes group and other permissions away from $HOME/.corvane, its fixed
// directories and its configuration files, wherever an older version or the
// user left them open. Returns each path it changed; what does not exist is
// skipped.
Result<std::vector<std::string>> MakeHomePrivate();

}  // namespace corvane
