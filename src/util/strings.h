#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `s` without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// `s` with ASCII letters in lower case; other bytes as they are.
std::string AsciiLower(std::string_view s);

}  // namespace corvane
