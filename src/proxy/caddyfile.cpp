// The Caddyfile: its default text and one reverse-proxy site per Flower
// Control API port.
#include <sys/stat.h>

#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proxy/caddy.h"
#include "util/file.h"
#include "home/paths.h"

namespace corvane {
namespace {

// No Caddyfile line written by hand or by us comes near this; a file that has
// one is not ours to rewrite.
constexpr size_t kMaxLineBytes = 64 * 1024;

// A unix socket address holds at most this many bytes of path.
constexpr size_t kMaxSocketPath = 107;

// Registrations run on concurrent request threads; the read, rewrite and
// reload of one must not interleave with another's or a route gets lost.
std::mutex caddyfileMutex;

bool AsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string Label(int64_t port) { return fmt::format("# Flower Control API - Port {}", port); }

// Caddyfile tokens split at white space; quote a socket path that has any.
std::string AdminToken(const std::string& socketPath) {
  std::string token = "unix/" + socketPath;
  bool plain = true;
  for (unsigned char c : token) {
    if (!AsciiAlnum(c) && std::string_view("/._-+@~,=:").find(static_cast<char>(c)) ==
                              std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return token;
  std::string quoted = "\"";
  for (char c : token) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// A host name, an IPv4 address or an IPv6 address, bare or in brackets.
// Anything else could smuggle Caddyfile syntax into the site block.
Status CheckTargetAddress(const std::string& address) {
  auto invalid = [&] {
    return Error(fmt::format("invalid target address \"{}\": must be a plain host", address));
  };
  if (address.empty()) return invalid();
  for (unsigned char c : address) {
    if (!AsciiAlnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') {
      return invalid();
    }
  }
  size_t open = address.find('['), close = address.find(']');
  if (open != std::string::npos || close != std::string::npos) {
    // Brackets only as one pair around the whole address.
    bool wrapped = open == 0 && close == address.size() - 1 && address.size() > 2 &&
                   address.find('[', 1) == std::string::npos;
    if (!wrapped) return invalid();
  }
  return Status::Ok();
}

// Splits like a line scanner: "\n" ends a line, a "\r" before it goes, a last
// line without a break counts, the final break makes no empty line.
Result<std::vector<std::string>> SplitLines(std::string_view data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    if (line.size() >= kMaxLineBytes) {
      return Error(fmt::format("line {} is {} bytes long, the limit is {}", lines.size() + 1,
                               line.size(), kMaxLineBytes - 1));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Status CaddyInstaller::CreateDefaultCaddyfile() const {
  auto file = CaddyfilePath();
  if (!file.ok()) return Error::Wrap("failed to get corvane home", file.error());
  const std::string& path = file.value();

  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    logger_.Info("Caddyfile already exists at: {}", path);
    return Status::Ok();
  }

  logger_.Info("Creating default Caddyfile...");
  auto socketPath = prepareAdminSocketDir();
  if (!socketPath.ok()) {
    return Error::Wrap("failed to prepare Caddy admin socket", socketPath.error());
  }
  if (socketPath.value().size() > kMaxSocketPath) {
    logger_.Warning("Caddy admin socket path is longer than {} bytes, Caddy will fail to start: {}",
                    kMaxSocketPath, socketPath.value());
  }
  std::string text = fmt::format("{{\n\t# Global options\n\tadmin {}\n\tauto_https off\n}}\n",
                                 AdminToken(socketPath.value()));
  if (Status st = WriteFile(path, text); !st.ok()) {
    return Error::Wrap("failed to write Caddyfile", st.error());
  }
  logger_.Success("Created Caddyfile: {}", path);
  return Status::Ok();
}

Status CaddyInstaller::AddReverseProxy(int64_t localPort, const std::string& targetAddress,
                                       int64_t targetPort) const {
  auto path = GetCaddyfilePath();
  if (!path.ok()) return Error::Wrap("failed to get Caddyfile path", path.error());

  for (int64_t port : {localPort, targetPort}) {
    if (!ValidPort(port)) {
      return Error(fmt::format("invalid port {}: must be between 1 and 65535", port));
    }
  }
  if (Status st = CheckTargetAddress(targetAddress); !st.ok()) return st;
  // Caddy reads a bare IPv6 address's last group as the port.
  std::string target = targetAddress;
  if (target.find(':') != std::string::npos && target.find('[') == std::string::npos) {
    target = "[" + target + "]";
  }

  auto data = ReadFile(path.value());
  if (!data.ok()) {
    if (data.message().rfind("open ", 0) == 0) {
      return Error::Wrap("failed to open Caddyfile", data.error());
    }
    return Error::Wrap("failed to read Caddyfile", data.error());
  }
  auto lines = SplitLines(data.value());
  if (!lines.ok()) return Error::Wrap("failed to read Caddyfile", lines.error());

  // Whole lines only: the label of port 909 is a prefix of the one of 9093.
  const std::string label = Label(localPort);
  for (const auto& line : lines.value()) {
    if (line == label) {
      logger_.Info("Reverse proxy for port {} already exists", localPort);
      return Status::Ok();
    }
  }

  std::string content;
  for (size_t i = 0; i < lines.value().size(); ++i) {
    if (i > 0) content += '\n';
    content += lines.value()[i];
  }
  content += fmt::format("\n{}\n:{} {{\n\treverse_proxy {}:{}\n}}\n", label, localPort, target,
                         targetPort);
  if (Status st = WriteFile(path.value(), content); !st.ok()) {
    return Error::Wrap("failed to write Caddyfile", st.error());
  }
  logger_.Success("Added reverse proxy: 0.0.0.0:{} -> {}:{}", localPort, target, targetPort);
  return Status::Ok();
}

Status CaddyInstaller::ConfigureFlowerControlProxy(int64_t controlPort,
                                                   const std::string& superlinkIP) const {
  logger_.Info("Configuring reverse proxy for Flower Control API...");
  logger_.Info("  Local: 0.0.0.0:{}", controlPort);
  logger_.Info("  Target: {}:{}", superlinkIP, controlPort);

  std::lock_guard<std::mutex> lock(caddyfileMutex);
  if (Status st = AddReverseProxy(controlPort, superlinkIP, controlPort); !st.ok()) {
    return Error::Wrap("failed to add reverse proxy", st.error());
  }
  if (Status st = ReloadCaddy(); !st.ok()) {
    return Error::Wrap("failed to reload Caddy", st.error());
  }
  logger_.Success("Flower Control API reverse proxy configured and active");
  return Status::Ok();
}

}  // namespace corvane
