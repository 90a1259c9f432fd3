#pragma once

#include <string>
#include <string_view>

#include "util/path.h"
#include "util/result.h"

namespace corvane {

// $HOME/.corvane and its fixed sub-directories. HOME unset or empty fails
// with "failed to get home directory: ...".
Result<std::string> GetCorvaneHome();
Result<std::string> GetCorvaneTempDir();  // created on every call
Result<std::string> GetCorvaneBinDir();
Result<std::string> GetCorvaneDataDir();
Result<std::string> GetCorvaneLogsDir();
Result<std::string> GetCorvaneConfigDir();
// run/: the control server's unix socket; the server makes it, mode 0700.
Result<std::string> GetCorvaneRunDir();
// run/api.sock, where `corvane start` also listens.
Result<std::string> GetAPISocketPath();

}  // namespace corvane
