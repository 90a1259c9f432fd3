/*
 * Answers questions about hosts and addresses: whether text is a well-formed one, what this
 * machine is called and reachable at, and what a name resolves to. The checks at the top work on
 * the text alone, while the lookups ask the kernel or the resolver. GetLocalIP, Hostname,
 * CanonicalHostname and LocalAddresses report failure through a fallback or an empty value;
 * ResolveHost returns an error with the reason.
 */
#include "util/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace corvane {
namespace {

bool IsAddress(int family, std::string_view text) {
  // inet_pton wants a terminated string; a NUL inside must not cut it short.
  if (text.find('\0') != std::string_view::npos) return false;
  // Large enough for either family; the parsed bytes are dropped.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(family, std::string(text).c_str(), buf) == 1;
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = false;
  size_t start = 0;
  // `<=` lets the loop run once more after a trailing dot, so "a." yields an empty last label and
  // is refused.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastAllDigits = true;
    for (unsigned char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return false;
      if (!digit) lastAllDigits = false;
    }
    start = end + 1;
  }
  return !lastAllDigits;
}

}  // namespace

bool IsHostOrAddress(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    return IsAddress(AF_INET6, text.substr(1, text.size() - 2));
  }
  return IsAddress(AF_INET, text) || IsAddress(AF_INET6, text) || IsHostName(text);
}

std::string GetLocalIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // Any routable public address serves: connect() on UDP only picks a route.
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  // Stays the answer when connect, getsockname or the conversion fails.
  std::string ip = "127.0.0.1";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    // Once connected, the socket has the source address the kernel chose for that route.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) {
      ip = buf;
    }
  }
  ::close(fd);
  return ip;
}

std::string Hostname() {
  char buf[256] = {0};
  // One byte is held back so the zeroed last one still ends the string if a long name is cut
  // without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string CanonicalHostname() {
  const std::string name = Hostname();
  if (name.empty()) return "";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return "";
  // The resolver sets the canonical name on the first entry of the list. It is copied here because
  // freeaddrinfo releases it.
  std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  return canonical == name ? "" : canonical;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) continue;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      // A link-local address needs a zone to be dialled: no URL names one.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) continue;
    } else {
      continue;
    }
    std::string addr = buf;
    bool seen = false;
    // A linear search keeps the interfaces' order, and the lists are short.
    for (const auto& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  // The colon search comes first, so front() is not reached for an empty host. "::1" with port 80
  // gives "[::1]:80", while "[::1]" keeps the brackets it has.
  const bool bareV6 = host.find(':') != std::string_view::npos && host.front() != '[';
  return bareV6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  std::string name = host;
  // getaddrinfo takes no brackets, so "[fd00::1]" is looked up as "fd00::1". Messages still show
  // `host` as given.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error(fmt::format("resolve {}: {}", host, gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    // Repeats are dropped and the resolver's order of preference is kept.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Error(fmt::format("resolve {}: no address", host));
  return out;
}

bool IsIPAddress(const std::string& text) {
  // Scratch space for either family; only the return value counts.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace corvane
