#include "flower/stack_tls.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/file.h"
#include "util/path.h"
#include "util/process.h"
#include "util/secret.h"

namespace corvane::flower {
namespace {

// Long enough for any job; the CA's key is gone, so a long life lends an
// attacker nothing.
constexpr const char* kValidDays = "365";

bool IsIPAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Status RunOpenSSL(const std::string& openssl, const std::vector<std::string>& args,
                  const std::string& dir) {
  process::Options options;
  options.cwd = dir;
  options.timeout = std::chrono::seconds(60);
  process::Completed done;
  if (Status st = process::Run(openssl, args, options, &done); !st.ok()) {
    std::string text = done.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(fmt::format("openssl {}: {}{}{}", args.front(), st.message(),
                             text.empty() ? "" : ": ", text));
  }
  return Status::Ok();
}

}  // namespace

StackTLS StackTLSFiles(const std::string& dir) {
  return {JoinPath({dir, "ca.crt"}), JoinPath({dir, "server.crt"}), JoinPath({dir, "server.key"})};
}

std::string OpenSSLConfig(const std::string& nodeAddress) {
  std::string names = IsIPAddress(nodeAddress) ? "IP:" + nodeAddress : "DNS:" + nodeAddress;
  if (nodeAddress != "127.0.0.1") names += ",IP:127.0.0.1";
  return fmt::format(
      "[req]\n"
      "distinguished_name = dn\n"
      "prompt = no\n"
      "[dn]\n"
      "CN = Corvane stack\n"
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
      names);
}

Result<StackTLS> MakeStackTLS(const std::string& dir, const std::string& nodeAddress,
                              const std::string& openssl) {
  // The address ends up in an OpenSSL configuration line.
  for (char c : nodeAddress) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '\\' || c == 0x7f) {
      return Error("unusable node address for a certificate");
    }
  }
  if (nodeAddress.empty()) return Error("no node address for the certificate");
  if (Status st = CreatePrivateDirectory(dir); !st.ok()) return st.error();
  const StackTLS files = StackTLSFiles(dir);
  const std::string config = JoinPath({dir, "openssl.cnf"});
  const std::string caKey = JoinPath({dir, "ca.key"});
  const std::string request = JoinPath({dir, "server.csr"});
  if (Status st = WriteFile(config, OpenSSLConfig(nodeAddress), 0600, 0700); !st.ok()) {
    return st.error();
  }
  auto serial = RandomHex(16);
  if (!serial.ok()) return serial.error();

  // Each step's files are private from their first byte: the agents run
  // under umask 077, and openssl writes keys 0600 regardless.
  const std::vector<std::vector<std::string>> steps = {
      {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", caKey},
      {"req", "-x509", "-new", "-sha256", "-key", caKey, "-config", config, "-extensions", "ca",
       "-days", kValidDays, "-out", files.caFile},
      {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", files.keyFile},
      {"req", "-new", "-sha256", "-key", files.keyFile, "-config", config, "-out", request},
      {"x509", "-req", "-sha256", "-in", request, "-CA", files.caFile, "-CAkey", caKey,
       "-set_serial", "0x" + serial.value(), "-days", kValidDays, "-extfile", config, "-extensions",
       "server", "-out", files.certFile},
  };
  Status failed = Status::Ok();
  for (const auto& args : steps) {
    failed = RunOpenSSL(openssl, args, dir);
    if (!failed.ok()) break;
  }
  // With the CA's key gone no one, the owner included, can add a certificate.
  for (const std::string& f : {caKey, request, config}) ::unlink(f.c_str());
  if (!failed.ok()) return failed.error();
  for (const std::string& f : {files.caFile, files.certFile, files.keyFile}) {
    if (::chmod(f.c_str(), 0600) != 0) {
      return Error(fmt::format("chmod {}: {}", f, strerror(errno)), errno);
    }
  }
  return files;
}

}  // namespace corvane::flower
