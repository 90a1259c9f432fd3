/*
 * Parses port ranges, tests ports by really binding or connecting, and finds listening sockets
 * through /proc. CheckPortFree and PickFreePort close their sockets before returning, so their
 * answers reserve nothing and the caller's own bind can still fail. ListenersFor and
 * SocketInodesOfTree both yield socket inodes; comparing them tells whether a process tree holds a
 * listener.
 */
#include "util/port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace corvane {

Result<std::pair<int, int>> ParsePortRange(std::string_view text) {
  auto port = [](std::string_view digits) -> int {
    // Five digits reach 99999 at most, so `n` cannot overflow before the range check. Leading
    // zeros pass: "00080" is 80.
    if (digits.empty() || digits.size() > 5) return -1;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535 ? n : -1;
  };
  // The first dash splits the text. A second one falls into the last part and fails there as a
  // non-digit, so "80-90-100" is refused.
  const size_t dash = text.find('-');
  const int first = dash == std::string_view::npos ? -1 : port(text.substr(0, dash));
  const int last = dash == std::string_view::npos ? -1 : port(text.substr(dash + 1));
  if (first < 0 || last < 0 || first > last) {
    return Error(fmt::format("\"{}\" is no port range FIRST-LAST (1-65535)", text));
  }
  return std::make_pair(first, last);
}
namespace {

bool Address(const std::string& host, int port, sockaddr_in* addr) {
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

// The numeric names in `dir` (/proc, /proc/<pid>/fd).
std::vector<long> NumericEntries(const std::string& dir) {
  std::vector<long> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number, which leaves out ".", ".." and entries such as "self".
    if (n >= 0 && end != e->d_name && *end == '\0') out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// The parent of `pid`, from /proc/<pid>/stat, or -1.
pid_t ParentOf(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold anything, even ") ".
  size_t close = stat.rfind(')');
  // A process that has ended leaves nothing to read, so there is no parenthesis and the answer is
  // -1.
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// One /proc/net/tcp{,6} file's listeners on `port` whose local address
// `matches` (the address's hex digits as the file writes them).
template <typename Match>
void ScanListeners(const char* path, int port, Match matches, std::vector<TCPListener>* out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    std::string timeout;
    uint64_t inode = 0;
    // The inode is the tenth column, so the ones before it are read just to get past them. A line
    // that does not parse is skipped, and a file that cannot be opened adds nothing.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // Address and port are both hex: "0100007F:1F90" has port 8080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (!matches(local.substr(0, colon))) continue;
    out->push_back({inode, static_cast<uid_t>(uid)});
  }
}

}  // namespace

Status CheckPortFree(const std::string& host, int port) {
  sockaddr_in addr;
  if (!Address(host, port, &addr)) return Error(fmt::format("not an IPv4 address: {}", host));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", strerror(errno)), errno);
  // As servers bind: a port left in TIME_WAIT by an earlier run is free.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error(fmt::format("bind {}:{}: {}", host, port, strerror(err)), err);
  return Status::Ok();
}

bool PortAccepts(const std::string& host, int port) {
  sockaddr_in addr;
  if (!Address(host, port, &addr)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  // An interrupting signal says nothing about the port, so connect is called again.
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

// Lets the kernel pick a port on the first host, then tries that number on the others, up to 32
// times. The addresses must not overlap: a repeated one, or the wildcard beside another, would
// collide with the socket held here.
Result<int> PickFreePort(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return Error("no address to pick a port for");
  sockaddr_in addr;
  if (!Address(hosts[0], 0, &addr)) return Error(fmt::format("not an IPv4 address: {}", hosts[0]));
  for (int attempt = 0; attempt < 32; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(fmt::format("socket: {}", strerror(errno)), errno);
    socklen_t len = sizeof addr;
    // getsockname wrote the previous attempt's port into `addr`. Without setting it back to 0, the
    // next bind would ask for that same port again.
    Address(hosts[0], 0, &addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      int err = errno;
      ::close(fd);
      return Error(fmt::format("bind {}:0: {}", hosts[0], strerror(err)), err);
    }
    const int port = ntohs(addr.sin_port);
    bool free = true;
    // The first socket stays open meanwhile, so its port cannot be given away while the other
    // hosts are checked.
    for (size_t i = 1; i < hosts.size() && free; ++i) free = CheckPortFree(hosts[i], port).ok();
    ::close(fd);
    if (free) return port;
  }
  return Error("no port free on every address");
}

Result<std::vector<TCPListener>> ListenersFor(const std::string& host, int port) {
  in_addr want{};
  if (inet_pton(AF_INET, host.c_str(), &want) != 1) {
    return Error(fmt::format("not an IPv4 address: {}", host));
  }
  // /proc/net/tcp writes the address as the 32-bit word in host order.
  const std::string v4 = fmt::format("{:08X}", want.s_addr);
  std::vector<TCPListener> out;
  ScanListeners(
      "/proc/net/tcp", port, [&](const std::string& a) { return a == v4 || a == "00000000"; },
      &out);
  // IPv6: four such words; "::" and "::ffff:<host>" take IPv4 connections.
  const std::string mapped = "0000000000000000FFFF0000" + v4;
  // The mapped form's third word has the bytes 00 00 FF FF, which a little-endian machine prints
  // as "FFFF0000". These listeners are added after the IPv4 ones.
  ScanListeners(
      "/proc/net/tcp6", port,
      [&](const std::string& a) { return a == std::string(32, '0') || a == mapped; }, &out);
  return out;
}

// Reads the process table once into a parent-to-children map, then walks down from `root`. A
// process whose descriptors cannot be listed adds no inodes, but its children are still visited.
std::set<uint64_t> SocketInodesOfTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (long pid : NumericEntries("/proc")) {
    pid_t parent = ParentOf(pid);
    // Leaves out processes whose parent could not be read (-1) and those that have none (0).
    if (parent > 0) children[parent].push_back(static_cast<pid_t>(pid));
  }
  std::set<uint64_t> inodes;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    const std::string fdDir = fmt::format("/proc/{}/fd", pid);
    for (long fd : NumericEntries(fdDir)) {
      char target[64];
      // readlink adds no terminator, so one byte is kept for it. A descriptor closed since the
      // listing fails here and is skipped.
      ssize_t n = ::readlink(fmt::format("{}/{}", fdDir, fd).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
      // Files and pipes have other link texts and do not match. A socket shared by parent and
      // child is held once by the set.
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
    }
    for (pid_t child : children[pid]) todo.push_back(child);
  }
  return inodes;
}

}  // namespace corvane
