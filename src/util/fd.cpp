/*
 * Repeats write(2) on whatever the last call left over.
 */
#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace corvane {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier bytes stay written, and errno holds the reason.
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace corvane
