#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane {

// The API token: CORVANE_API_TOKEN when set and non-empty, else the first
// line (trimmed) of $HOME/.corvane/config/api_token.
Result<std::string> LoadAPIToken();

// As LoadAPIToken, but creates the token file (mode 0600, 64 hex characters
// from the kernel's random source) when there is no token at all.
Result<std::string> EnsureAPIToken();

Result<std::string> APITokenPath();


}  // namespace corvane
