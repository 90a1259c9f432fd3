#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::api {

// The API token: CORVANE_API_TOKEN when set and non-empty, else the first
// line (trimmed) of $HOME/.corvane/config/api_token.
Result<std::string> LoadAPIToken();

// As LoadAPIToken, but creates the token file (mode 0600, 64 hex characters
// from the kernel's random source) when there is no token at all.
Result<std::string> EnsureAPIToken();

Result<std::string> APITokenPath();

// A shorter token is within reach of guessing over the network.
constexpr size_t kMinAPITokenLength = 32;

// The token `corvane start` serves with: as EnsureAPIToken, but refuses a
// token file its group or others may read and a token shorter than
// kMinAPITokenLength. The messages name the source and the fix, never the
// token.
Result<std::string> EnsureServerAPIToken();

}  // namespace corvane::api
