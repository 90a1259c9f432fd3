#pragma once

#include <string_view>

namespace corvane {

// Writes all of `data`, retrying short writes and EINTR. False when the
// descriptor refused; callers writing to a console have nowhere to say so.
bool WriteAll(int fd, std::string_view data);

}  // namespace corvane
