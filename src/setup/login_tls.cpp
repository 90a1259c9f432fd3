// Made with the `openssl` CLI, as the stack's CA is, not with OpenSSL's API:
// the same few well-known steps, each checkable by hand, where the API would
// take a few hundred lines of key, extension and signing calls to get right.
#include "setup/login_tls.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"
#include "util/netinfo.h"
#include "util/openssl.h"
#include "util/path.h"
#include "util/process.h"
#include "util/secret.h"

namespace corvane::setup {
namespace {

// The CA's key is gone, so a new certificate means a new CA: a long life
// saves remaking it, and what is pinned is only ever this one certificate.
constexpr const char* kValidDays = "825";
// Remade when it ends within this many seconds.
constexpr const char* kRenewBefore = "2592000";  // 30 days
constexpr const char* kNamesFile = "names";

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

LoginTLS FilesIn(const std::string& dir) {
  return {JoinPath({dir, "ca.crt"}), JoinPath({dir, "login.crt"}), JoinPath({dir, "login.key"})};
}

}  // namespace

std::vector<std::string> LoginNames(const std::vector<std::string>& extra) {
  std::vector<std::string> candidates = {Hostname(), CanonicalHostname(), "localhost", "127.0.0.1",
                                         "::1"};
  for (const auto& a : LocalAddresses()) candidates.push_back(a);
  for (const auto& e : extra) candidates.push_back(e);
  std::vector<std::string> names;
  for (std::string n : candidates) {
    if (n.size() > 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    // Wildcards listen everywhere; the addresses above cover them.
    if (n.empty() || n == "0.0.0.0" || n == "::" || !IsHostOrAddress(n)) continue;
    bool seen = false;
    for (const auto& have : names) seen = seen || have == n;
    if (!seen) names.push_back(n);
  }
  return names;
}

std::string LoginOpenSSLConfig(const std::vector<std::string>& names) {
  std::string alt;
  for (const auto& n : names) {
    // Appended piece by piece: GCC 12 at -O3 warns (falsely) on a chain of +.
    if (!alt.empty()) alt += ',';
    alt += IsIPAddress(n) ? "IP:" : "DNS:";
    alt += n;
  }
  return fmt::format(
      "[req]\n"
      "distinguished_name = dn\n"
      "prompt = no\n"
      "[dn]\n"
      "CN = Corvane login node\n"
      "[ca]\n"
      "basicConstraints = critical,CA:TRUE,pathlen:0\n"
      "keyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[server]\n"
      "basicConstraints = critical,CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = {}\n"
      "authorityKeyIdentifier = keyid\n",
      alt);
}

Result<LoginTLS> MakeLoginTLS(const std::string& dir, const std::vector<std::string>& names,
                              const std::string& openssl) {
  if (names.empty()) return Error("no name for the login node's certificate");
  for (const auto& n : names) {
    // Each name ends up in an OpenSSL configuration line.
    if (!IsHostOrAddress(n)) return Error(fmt::format("unusable name for a certificate: {}", n));
  }
  if (Status st = CreatePrivateDirectory(dir); !st.ok()) return st.error();
  const LoginTLS files = FilesIn(dir);
  // Made under new names and moved in place at the end, so a failure leaves
  // the old files as they were.
  const LoginTLS fresh = {files.caFile + ".new", files.certFile + ".new", files.keyFile + ".new"};
  const std::string config = JoinPath({dir, "openssl.cnf"});
  const std::string caKey = JoinPath({dir, "ca.key"});
  const std::string request = JoinPath({dir, "login.csr"});
  if (Status st = WriteFile(config, LoginOpenSSLConfig(names), 0600, 0700); !st.ok()) {
    return st.error();
  }
  auto serial = RandomHex(16);
  if (!serial.ok()) return serial.error();
  const std::vector<std::vector<std::string>> steps = {
      {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", caKey},
      {"req", "-x509", "-new", "-sha256", "-key", caKey, "-config", config, "-extensions", "ca",
       "-days", kValidDays, "-out", fresh.caFile},
      {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", fresh.keyFile},
      {"req", "-new", "-sha256", "-key", fresh.keyFile, "-config", config, "-out", request},
      {"x509", "-req", "-sha256", "-in", request, "-CA", fresh.caFile, "-CAkey", caKey,
       "-set_serial", "0x" + serial.value(), "-days", kValidDays, "-extfile", config, "-extensions",
       "server", "-out", fresh.certFile},
  };
  Status failed = Status::Ok();
  for (const auto& args : steps) {
    failed = RunOpenSSL(openssl, args, dir);
    if (!failed.ok()) break;
  }
  for (const std::string& f : {caKey, request, config}) ::unlink(f.c_str());
  auto drop = [&] {
    for (const std::string& f : {fresh.caFile, fresh.certFile, fresh.keyFile}) ::unlink(f.c_str());
  };
  if (!failed.ok()) {
    drop();
    return failed.error();
  }
  for (const std::string& f : {fresh.caFile, fresh.certFile, fresh.keyFile}) {
    if (::chmod(f.c_str(), 0600) != 0) {
      drop();
      return Error(fmt::format("chmod {}: {}", f, strerror(errno)), errno);
    }
  }
  // The key and certificate first: a reader of the CA then finds a
  // certificate it signed, or the old pair under the old CA for a moment.
  const std::vector<std::pair<std::string, std::string>> moves = {{fresh.keyFile, files.keyFile},
                                                                  {fresh.certFile, files.certFile},
                                                                  {fresh.caFile, files.caFile}};
  for (const auto& [from, to] : moves) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      drop();
      return Error(fmt::format("rename {}: {}", to, strerror(errno)), errno);
    }
  }
  if (Status st = WriteFile(JoinPath({dir, kNamesFile}), JoinNames(names), 0600, 0700); !st.ok()) {
    return st.error();
  }
  return files;
}

Result<LoginTLS> EnsureLoginTLSIn(const std::string& dir, const std::vector<std::string>& names,
                                  bool* made, const std::string& openssl) {
  if (made != nullptr) *made = false;
  const LoginTLS files = FilesIn(dir);
  bool fresh = true;
  struct stat st;
  for (const std::string& f : {files.caFile, files.certFile, files.keyFile}) {
    fresh = fresh && ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (fresh) {
    auto have = ReadFile(JoinPath({dir, kNamesFile}));
    fresh = have.ok();
    const std::string listed = fresh ? "\n" + have.value() : "";
    for (const auto& n : names) fresh = fresh && listed.find("\n" + n + "\n") != std::string::npos;
  }
  if (fresh) {
    fresh = RunOpenSSL(openssl,
                       {"x509", "-noout", "-checkend", kRenewBefore, "-in", files.certFile}, dir)
                .ok();
  }
  if (fresh) return files;
  auto out = MakeLoginTLS(dir, names, openssl);
  if (out.ok() && made != nullptr) *made = true;
  return out;
}

Result<LoginTLS> EnsureLoginTLS(const std::vector<std::string>& extra, bool* made) {
  auto dir = home::LoginTLSDirPath();
  if (!dir.ok()) return dir.error();
  // The system's openssl when PATH has none: the server links the same
  // library, so the login node has it.
  std::string openssl = "openssl";
  if (!process::LookPath("openssl").ok() && ::access("/usr/bin/openssl", X_OK) == 0) {
    openssl = "/usr/bin/openssl";
  }
  return EnsureLoginTLSIn(dir.value(), LoginNames(extra), made, openssl);
}

}  // namespace corvane::setup
