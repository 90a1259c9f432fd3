#include "util/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane {
namespace {

bool Address(const std::string& host, int port, sockaddr_in* addr) {
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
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
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

}  // namespace corvane
