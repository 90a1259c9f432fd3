#pragma once

// A node's own log on the shared home: what its Flower processes print and
// the agent's notes, so a node that died can be read about after the job.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::agent {

class NodeLog {
 public:
  NodeLog() = default;
  ~NodeLog();
  NodeLog(const NodeLog&) = delete;
  NodeLog& operator=(const NodeLog&) = delete;

  // Opens `path` for appending, the file 0600 in a 0700 directory made when
  // missing.
  Status Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor Flower's stdout and stderr go to; -1 when not open.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Appends "<time> corvane: <text>" as one line; nothing when not open.
  void Note(std::string_view text) const;

  // The file's last `count` lines, each cut to `width` bytes: what the
  // control server keeps of a node whose process ended. Lines holding
  // `skip` (when not empty) are passed over: noise that would push the
  // process's last words out.
  std::vector<std::string> LastLines(size_t count, size_t width, std::string_view skip = {}) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace corvane::agent
