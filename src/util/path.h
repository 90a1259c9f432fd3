#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// Joins elements with "/" and cleans the result lexically: repeated
// separators collapse, "." goes, ".." removes the element before it, no
// trailing separator.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace corvane
