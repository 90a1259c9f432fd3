/*
 * Creates a throwaway certificate authority and two server certificates signed by it: one for the
 * node's address and loopback, one for loopback alone. MakeStackTLS checks the address, prepares a
 * temporary work directory, builds a list of openssl commands and runs them in order. The CA's
 * key, the signing requests and the configuration live in the work directory and are removed after
 * the last command or the first failure. The CA certificate and the two servers' certificates and
 * keys go to the paths that StackTLSFiles names.
 */
#include "flower/stack_tls.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/file.h"
#include "util/netinfo.h"
#include "util/openssl.h"
#include "util/path.h"
#include "util/process.h"
#include "util/secret.h"

namespace corvane::flower {
namespace {

// Long enough for any job; the CA's key is gone, so a long life lends an
// attacker nothing.
constexpr const char* kValidDays = "365";

}  // namespace

// The result is filled by position, so this order has to match the fields of StackTLS: a swap
// would compile and put a key where a certificate belongs.
StackTLS StackTLSFiles(const std::string& dir) {
  return {JoinPath({dir, "ca.crt"}), JoinPath({dir, "server.crt"}), JoinPath({dir, "server.key"}),
          JoinPath({dir, "loopback.crt"}), JoinPath({dir, "loopback.key"})};
}

std::string OpenSSLConfig(const std::string& nodeAddress) {
  std::string names = IsIPAddress(nodeAddress) ? "IP:" + nodeAddress : "DNS:" + nodeAddress;
  if (nodeAddress != "127.0.0.1") names += ",IP:127.0.0.1";
  // One text serves all the commands: [req] and [dn] give the subject, and -extensions picks one
  // of the other sections. CA and servers share that subject, so the key identifiers help tell the
  // issuer's certificate from theirs. pathlen:0 keeps the CA from having further CAs below it. As
  // this is a format string, a literal brace would have to be doubled.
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
      "authorityKeyIdentifier = keyid\n"
      "[loopback]\n"
      "basicConstraints = critical,CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = IP:127.0.0.1\n"
      "authorityKeyIdentifier = keyid\n",
      names);
}

Result<StackTLS> MakeStackTLS(const std::string& dir, const std::string& nodeAddress,
                              const std::string& openssl, const std::string& scratch) {
  // The address ends up in an OpenSSL configuration line.
  for (char c : nodeAddress) {
    // A comma would start another alternative name and a line break another configuration line.
    // The cast keeps bytes from 0x80 up from counting as negative, and so as control characters,
    // where char is signed.
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '\\' || c == 0x7f) {
      return Error("unusable node address for a certificate");
    }
  }
  // The loop above passes an empty address, so it needs its own test.
  if (nodeAddress.empty()) return Error("no node address for the certificate");
  if (Status st = CreatePrivateDirectory(dir); !st.ok()) return st.error();
  // The CA's key, the requests and the configuration never reach the shared
  // home: its snapshots and backups would keep the key.
  std::string work = JoinPath({scratch, "corvane-stack-ca.XXXXXX"});
  // mkdtemp replaces the X's in place, so `work` holds the real path only from here on, and the
  // paths built from it must come later. The directory is created with mode 0700.
  if (::mkdtemp(work.data()) == nullptr) {
    return Error(fmt::format("mkdtemp {}: {}", work, strerror(errno)), errno);
  }
  const StackTLS files = StackTLSFiles(dir);
  const std::string config = JoinPath({work, "openssl.cnf"});
  const std::string caKey = JoinPath({work, "ca.key"});
  const std::string request = JoinPath({work, "server.csr"});
  const std::string loopbackRequest = JoinPath({work, "loopback.csr"});
  // Every return after mkdtemp has to run this first. Errors are ignored because some files may
  // not exist yet. rmdir removes only an empty directory, so any new file placed in `work` must be
  // added to the list.
  auto cleanup = [&] {
    for (const std::string& f : {caKey, request, loopbackRequest, config}) ::unlink(f.c_str());
    ::rmdir(work.c_str());
  };
  if (Status st = WriteFile(config, OpenSSLConfig(nodeAddress), 0600, 0700); !st.ok()) {
    cleanup();
    return st.error();
  }
  // Both certificates have the same issuer, and X.509 requires serials to be unique per issuer;
  // random ones need no counter file.
  auto serial = RandomHex(16);
  auto loopbackSerial = RandomHex(16);
  if (!serial.ok() || !loopbackSerial.ok()) {
    cleanup();
    return serial.ok() ? loopbackSerial.error() : serial.error();
  }

  // Each step's files are private from their first byte: the agents run
  // under umask 077, and openssl writes keys 0600 regardless.
  auto issue = [&](const std::string& key, const std::string& csr, const std::string& cert,
                   const std::string& serialHex, const char* section) {
    // Only builds the commands: make a key, request a certificate for it, sign the request with
    // the CA. Each reads what the one before wrote. The extensions are named at signing because
    // the request carries none of them.
    return std::vector<std::vector<std::string>>{
        {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key},
        {"req", "-new", "-sha256", "-key", key, "-config", config, "-out", csr},
        {"x509", "-req", "-sha256", "-in", csr, "-CA", files.caFile, "-CAkey", caKey, "-set_serial",
         "0x" + serialHex, "-days", kValidDays, "-extfile", config, "-extensions", section, "-out",
         cert},
    };
  };
  // The CA comes first, since both signing commands read its certificate and key.
  std::vector<std::vector<std::string>> steps = {
      {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", caKey},
      {"req", "-x509", "-new", "-sha256", "-key", caKey, "-config", config, "-extensions", "ca",
       "-days", kValidDays, "-out", files.caFile},
  };
  for (auto& step : issue(files.keyFile, request, files.certFile, serial.value(), "server")) {
    steps.push_back(std::move(step));
  }
  for (auto& step : issue(files.loopbackKeyFile, loopbackRequest, files.loopbackCertFile,
                          loopbackSerial.value(), "loopback")) {
    steps.push_back(std::move(step));
  }
  Status failed = Status::Ok();
  for (const auto& args : steps) {
    failed = RunOpenSSL(openssl, args, work);
    // Later commands depend on files from earlier ones, so the first failure ends the run and its
    // status is what the caller gets.
    if (!failed.ok()) break;
  }
  // With the CA's key gone no one, the owner included, can add a certificate.
  cleanup();
  // cleanup covers only `work`; whatever the finished commands wrote to `dir` is still there after
  // an error.
  if (!failed.ok()) return failed.error();
  // Sets the mode whatever the umask was, and also on files that already existed with a wider one,
  // as writing over a file keeps its mode.
  for (const std::string& f : {files.caFile, files.certFile, files.keyFile, files.loopbackCertFile,
                               files.loopbackKeyFile}) {
    if (::chmod(f.c_str(), 0600) != 0) {
      return Error(fmt::format("chmod {}: {}", f, strerror(errno)), errno);
    }
  }
  return files;
}

}  // namespace corvane::flower
