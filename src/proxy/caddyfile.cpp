// The Caddyfile's text: its default, the access snippet and one site block
// per Flower Control API port, added, re-pointed and removed as stacks come
// and go.
#include "proxy/caddyfile.h"
#include "util/strings.h"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvane::proxy::caddyfile {
namespace {

// No Caddyfile line written by hand or by us comes near this; a file that has
// one is not ours to rewrite.
constexpr size_t kMaxLineBytes = 64 * 1024;

constexpr std::string_view kLabelPrefix = "# Flower Control API - Port ";
constexpr std::string_view kAccessLabel = "# Corvane Control API access";
constexpr std::string_view kAccessSnippet = "corvane_control_access";
constexpr std::string_view kUser = "corvane";

bool AsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

Status CheckPort(int64_t port) {
  if (ValidPort(port)) return Status::Ok();
  return Error(fmt::format("invalid port {}: must be between 1 and 65535", port));
}

// Splits like a line scanner: "\n" ends a line, "\r"s before it go, a last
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
    // Every trailing "\r" goes, not only one: a rewrite must give the same
    // text however often it runs ("\r\r\n" would lose one "\r" each time).
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    text += lines[i];
    text += '\n';
  }
  return text;
}

bool IsRouteLabel(std::string_view line) {
  if (line.substr(0, kLabelPrefix.size()) != kLabelPrefix) return false;
  std::string_view digits = line.substr(kLabelPrefix.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A block: its label line and the lines up to its closing "}" at the start
// of a line, as [begin, end).
struct Block {
  size_t begin;
  size_t end;
};

Result<Block> BlockAt(const std::vector<std::string>& lines, size_t label) {
  for (size_t i = label + 1; i < lines.size(); ++i) {
    if (lines[i] == "}") return Block{label, i + 1};
    if (IsRouteLabel(lines[i])) break;
  }
  return Error(fmt::format("the block under \"{}\" has no closing brace", lines[label]));
}

// The block of `port`, if any. Whole lines only: the label of port 909 is a
// prefix of the one of 9093.
Result<std::optional<Block>> FindBlock(const std::vector<std::string>& lines, int64_t port) {
  const std::string label = RouteLabel(port);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != label) continue;
    auto block = BlockAt(lines, i);
    if (!block.ok()) return block.error();
    return std::optional<Block>(block.value());
  }
  return std::optional<Block>();
}

// The lines of `text` without the blocks that `drop` picks by label line.
template <typename Pred>
Result<std::string> Without(std::string_view text, Pred drop) {
  auto lines = SplitLines(text);
  if (!lines.ok()) return lines.error();
  const std::vector<std::string>& ls = lines.value();
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < ls.size();) {
    if (!drop(ls[i])) {
      out += ls[i++] + '\n';
      continue;
    }
    auto block = BlockAt(ls, i);
    if (!block.ok()) return block.error();
    i = block->end;
    changed = true;
  }
  if (!changed) return std::string(text);
  return out;
}

// The global options' lines Corvane owns.
bool IsAdminOption(std::string_view t) {
  return t == "admin" || t.rfind("admin ", 0) == 0 || t.rfind("admin\t", 0) == 0;
}
bool IsHeaderOrder(std::string_view t) { return t.rfind("order request_header ", 0) == 0; }

// A bearer token, whatever it holds: it is checked as basic credentials.
constexpr std::string_view kBearerPattern = "^Bearer (.+)$";

// `text` whose global options hold `line` where they held a line `ours`
// matches (it and its block go), else first: every other line kept. Without
// a global options block, one is put first.
Result<std::string> WithGlobalLine(std::string_view text, bool (*ours)(std::string_view),
                                   const std::string& line) {
  auto lines = SplitLines(text);
  if (!lines.ok()) return lines.error();
  const std::vector<std::string>& ls = lines.value();
  size_t open = ls.size();
  for (size_t i = 0; i < ls.size(); ++i) {
    std::string_view t = TrimSpace(ls[i]);
    if (t.empty() || t.front() == '#') continue;
    if (t == "{") open = i;
    break;
  }
  if (open == ls.size()) {
    return "{\n" + line + "\n}\n" + JoinLines(ls, 0, ls.size());
  }
  std::vector<std::string> out(ls.begin(), ls.begin() + open + 1);
  size_t at = out.size();  // where the first old line was, else first
  bool seen = false;
  int depth = 1;
  bool closed = false;
  for (size_t i = open + 1; i < ls.size(); ++i) {
    std::string_view t = TrimSpace(ls[i]);
    if (closed) {
      out.push_back(ls[i]);
      continue;
    }
    const bool opens = !t.empty() && t.back() == '{' && t.front() != '#';
    if (t == "}") {
      if (--depth == 0) closed = true;
      out.push_back(ls[i]);
      continue;
    }
    if (depth == 1 && ours(t)) {
      if (!seen) at = out.size();
      seen = true;
      // The old line goes, and its block with it.
      if (opens) {
        int inner = 1;
        while (++i < ls.size() && inner > 0) {
          std::string_view u = TrimSpace(ls[i]);
          if (u == "}")
            --inner;
          else if (!u.empty() && u.back() == '{' && u.front() != '#')
            ++inner;
        }
        --i;
      }
      continue;
    }
    if (opens) ++depth;
    out.push_back(ls[i]);
  }
  if (!closed) return Error("the global options block has no closing brace");
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), line);
  std::string result = JoinLines(out, 0, out.size());
  if (result == JoinLines(ls, 0, ls.size())) return std::string(text);
  return result;
}

Result<std::string> WithAccessSnippet(std::string_view text, const ControlAccess& access) {
  auto block = ControlAccessBlock(access);
  if (!block.ok()) return block;
  auto lines = SplitLines(text);
  if (!lines.ok()) return lines.error();
  const std::vector<std::string>& ls = lines.value();
  for (size_t i = 0; i < ls.size(); ++i) {
    if (ls[i] == kAccessLabel) {
      auto old = BlockAt(ls, i);
      if (!old.ok()) return old.error();
      if (JoinLines(ls, old->begin, old->end) == block.value()) return std::string(text);
      return JoinLines(ls, 0, old->begin) + block.value() + JoinLines(ls, old->end, ls.size());
    }
  }
  size_t at = ls.size();
  for (size_t i = 0; i < ls.size(); ++i) {
    if (IsRouteLabel(ls[i])) {
      at = i;
      break;
    }
  }
  return JoinLines(ls, 0, at) + block.value() + JoinLines(ls, at, ls.size());
}

}  // namespace

std::string DefaultCaddyfile(const std::string& adminAddress) {
  return fmt::format("{{\n\t# Global options\n\tadmin {}\n\tauto_https off\n}}\n",
                     Token(adminAddress));
}

const char* BasicAuthDirective(bool legacy) { return legacy ? "basicauth" : "basic_auth"; }

std::string RouteLabel(int64_t port) { return fmt::format("{}{}", kLabelPrefix, port); }

std::string Token(std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum &&
        std::string_view("/._-+@~,=:").find(static_cast<char>(c)) == std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

Status CheckFileToken(std::string_view path) {
  if (path.empty() || path.front() != '/') return Error("not an absolute path");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Error("control character in a path");
  }
  return Status::Ok();
}

std::string UpstreamTLS(const std::string& caFile) {
  return fmt::format("\t\t\ttransport http {{\n\t\t\t\ttls_trusted_ca_certs {}\n\t\t\t}}\n",
                     Token(caFile));
}

std::string ControlRouteBlock(int64_t port, const std::string& target, const std::string& caFile) {
  // Basic auth runs before any handler, so a stranger learns nothing but 401.
  const std::string proxy = caFile.empty() ? fmt::format("reverse_proxy {}\n", target)
                                           : fmt::format("reverse_proxy https://{} {{\n{}\t\t}}\n",
                                                         target, UpstreamTLS(caFile));
  return fmt::format(
      "{}\n:{} {{\n\timport {}\n"
      "\thandle /v1/control/* {{\n\t\t{}\t}}\n"
      "\thandle {{\n\t\trespond 404\n\t}}\n}}\n",
      RouteLabel(port), port, kAccessSnippet, proxy);
}

std::string IdleRouteBlock(int64_t port) {
  return fmt::format(
      "{}\n:{} {{\n\timport {}\n"
      "\thandle /v1/control/* {{\n\t\trespond \"No Flower stack is running\" 503\n\t}}\n"
      "\thandle {{\n\t\trespond 404\n\t}}\n}}\n",
      RouteLabel(port), port, kAccessSnippet);
}

Result<std::string> WithIdleRoute(std::string_view text, int64_t port) {
  if (Status st = CheckPort(port); !st.ok()) return st.error();
  auto lines = SplitLines(text);
  if (!lines.ok()) return lines.error();
  const std::vector<std::string>& ls = lines.value();
  auto found = FindBlock(ls, port);
  if (!found.ok()) return found.error();
  const std::string block = IdleRouteBlock(port);
  if (!found.value()) return JoinLines(ls, 0, ls.size()) + block;
  const Block& b = *found.value();
  if (JoinLines(ls, b.begin, b.end) == block) return std::string(text);
  return JoinLines(ls, 0, b.begin) + block + JoinLines(ls, b.end, ls.size());
}

Result<std::string> ControlAccessBlock(const ControlAccess& access) {
  auto within = [](const std::string& s, std::string_view extra) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      if (!AsciiAlnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (!within(access.bindHost, ".-:")) {
    return Error(
        fmt::format("invalid proxy host \"{}\": must be an address or host name", access.bindHost));
  }
  if (!within(access.passwordHash, "$./")) return Error("invalid password hash");
  std::string tls;
  if (!access.certFile.empty() || !access.keyFile.empty()) {
    for (const std::string* f : {&access.certFile, &access.keyFile}) {
      if (Status st = CheckFileToken(*f); !st.ok()) {
        return Error::Wrap(fmt::format("invalid TLS file \"{}\"", *f), st.error());
      }
    }
    tls = fmt::format("\ttls {} {}\n", Token(access.certFile), Token(access.keyFile));
  }
  // `flwr` sends the owner's basic credentials as a bearer token (from its
  // credential store, so they never show in its output); named Basic again,
  // they meet the same check. The global `order` puts this ahead of it.
  return fmt::format(
      "{}\n({}) {{\n\tbind {}\n{}\trequest_header Authorization \"{}\" \"Basic $1\"\n"
      "\t{} {{\n\t\t{} {}\n\t}}\n}}\n",
      kAccessLabel, kAccessSnippet, access.bindHost, tls, kBearerPattern,
      BasicAuthDirective(access.legacyBasicAuth), kUser, access.passwordHash);
}

Result<std::string> WithControlAccess(std::string_view text, const ControlAccess& access) {
  auto ordered = WithGlobalLine(
      text, IsHeaderOrder,
      fmt::format("\torder request_header before {}", BasicAuthDirective(access.legacyBasicAuth)));
  if (!ordered.ok()) return ordered;
  return WithAccessSnippet(ordered.value(), access);
}

Result<std::string> WithAdmin(std::string_view text, const std::string& adminAddress) {
  return WithGlobalLine(text, IsAdminOption, "\tadmin " + Token(adminAddress));
}

Status CheckTarget(const std::string& target) {
  auto invalid = [&] {
    return Error(fmt::format("invalid target address \"{}\": must be host:port", target));
  };
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return invalid();
  const std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (port.empty() || port.size() > 5) return invalid();
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
  }
  if (Status st = CheckPort(std::stoll(port)); !st.ok()) return st;
  for (unsigned char c : host) {
    if (!AsciiAlnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') {
      return invalid();
    }
  }
  size_t open = host.find('['), close = host.find(']');
  if (open != std::string::npos || close != std::string::npos) {
    // Brackets only as one pair around the whole host.
    bool wrapped = open == 0 && close == host.size() - 1 && host.size() > 2 &&
                   host.find('[', 1) == std::string::npos;
    if (!wrapped) return invalid();
  } else if (host.find(':') != std::string::npos) {
    // Caddy would read a bare IPv6 address's last group as the port.
    return invalid();
  }
  return Status::Ok();
}

Result<std::string> WithControlRoute(std::string_view text, int64_t port, const std::string& target,
                                     const std::string& caFile) {
  if (Status st = CheckPort(port); !st.ok()) return st.error();
  if (Status st = CheckTarget(target); !st.ok()) return st.error();
  if (!caFile.empty()) {
    if (Status st = CheckFileToken(caFile); !st.ok()) return st.error();
  }
  auto lines = SplitLines(text);
  if (!lines.ok()) return lines.error();
  const std::vector<std::string>& ls = lines.value();
  auto found = FindBlock(ls, port);
  if (!found.ok()) return found.error();

  const std::string block = ControlRouteBlock(port, target, caFile);
  if (!found.value()) return JoinLines(ls, 0, ls.size()) + block;
  const Block& b = *found.value();
  if (JoinLines(ls, b.begin, b.end) == block) return std::string(text);
  return JoinLines(ls, 0, b.begin) + block + JoinLines(ls, b.end, ls.size());
}

Result<std::string> WithoutControlRoute(std::string_view text, int64_t port) {
  if (Status st = CheckPort(port); !st.ok()) return st.error();
  const std::string label = RouteLabel(port);
  return Without(text, [&](const std::string& line) { return line == label; });
}

Result<std::string> WithoutControlRoutes(std::string_view text) {
  return Without(text, IsRouteLabel);
}

}  // namespace corvane::proxy::caddyfile
