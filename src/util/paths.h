#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane {

// Joins elements with "/" and cleans the result lexically: repeated
// separators collapse, "." goes, ".." removes the element before it, no
// trailing separator.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);
std::string DirName(std::string_view path);

// $HOME/.corvane and its fixed sub-directories. HOME unset or empty fails
// with "failed to get home directory: ...".
Result<std::string> GetCorvaneHome();
Result<std::string> GetCorvaneTempDir();  // created on every call
Result<std::string> GetCorvaneBinDir();
Result<std::string> GetCorvaneDataDir();
Result<std::string> GetCorvaneLogsDir();
Result<std::string> GetCorvaneConfigDir();

}  // namespace corvane
