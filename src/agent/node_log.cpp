/*
 * Appends notes to a node's log and reads its end back for reports. Open keeps one append
 * descriptor, which Note writes to and fd() lends out; LastLines opens the path again, as that
 * descriptor is write-only. It collects lines from the end backwards, then reverses them into file
 * order.
 */
#include "agent/node_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/path.h"
#include "util/timestamp.h"

namespace corvane::agent {
namespace {

// Enough of the file's end for twenty lines of usual width.
constexpr off_t kTailBytes = 16 << 10;

}  // namespace

NodeLog::~NodeLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status NodeLog::Open(const std::string& path) {
  const std::string dir = DirName(path);
  if (Status st = CreateDirectory(dir, home::kHomeDirMode); !st.ok()) return st;
  ::chmod(dir.c_str(), home::kHomeDirMode);
  // O_NOFOLLOW makes a symlink at the path itself an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  home::kHomeFileMode);
  if (fd < 0) return Error::FromErrno(fmt::format("open {}", path), errno);
  ::fchmod(fd, home::kHomeFileMode);  // a file left by an earlier run of the job
  // Closed only after the new open succeeded, so a failed reopen keeps the old log.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  return Status::Ok();
}

void NodeLog::Note(std::string_view text) const {
  if (fd_ < 0) return;
  (void)WriteAll(fd_, fmt::format("{} corvane: {}\n", Timestamp::Now().RFC3339(), text));
}

std::vector<std::string> NodeLog::LastLines(size_t count, size_t width,
                                            std::string_view skip) const {
  std::vector<std::string> lines;
  if (path_.empty() || count == 0) return lines;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0) {
    // A 20000-byte file is read from offset 3616, a 10000-byte one from 0.
    const off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
    tail.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    // A short read keeps the bytes that came, a failed one none.
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The first line may have been cut by the window: it is not shown.
    if (from > 0) {
      size_t nl = tail.find('\n');
      tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
    }
  }
  ::close(fd);
  size_t end = tail.size();
  while (end > 0 && lines.size() < count) {
    if (tail[end - 1] == '\n') --end;
    size_t start = tail.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(start, end - start);
    end = start;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Tested before the cut, so a match past width still drops the line; a dropped line does not
    // use up count.
    if (!skip.empty() && line.find(skip) != std::string::npos) continue;
    if (line.size() > width) line.resize(width);
    lines.push_back(std::move(line));
  }
  return {lines.rbegin(), lines.rend()};
}

}  // namespace corvane::agent
