// SuperNode keys and their registration: the key made with the real
// ssh-keygen, sent over TLS to a stand-in front in this process that answers
// the ways the real one can.
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flower/control_api.h"
#include "flower/stack_tls.h"
#include "flower/supernode_key.h"
#include "testutil.h"
#include "util/file.h"
#include "util/http/server.h"
#include "util/process.h"

namespace corvane::flower {
namespace {

TEST(SuperNodeKey, FreshP384PairInFlowersFormat) {
  CORVANE_REQUIRE(process::LookPath("ssh-keygen").ok(), "ssh-keygen missing");
  testutil::TempDir dir;
  const std::string path = dir.path() + "/supernode_key";
  // A key left by an earlier attempt is replaced, not reused.
  ASSERT_TRUE(WriteFile(path, "old", 0600, 0700).ok());
  auto key = MakeSuperNodeKey(path);
  ASSERT_TRUE(key.ok()) << key.message();
  auto priv = ReadFile(key->privateFile);
  auto pub = ReadFile(key->publicFile);
  ASSERT_TRUE(priv.ok() && pub.ok());
  EXPECT_EQ(priv->rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(pub->rfind("ecdsa-sha2-nistp384 ", 0), 0u) << pub.value();
  struct stat st {};
  ASSERT_EQ(::stat(key->privateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = MakeSuperNodeKey(path);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_NE(ReadFile(again->publicFile).value(), pub.value());
}

// The key goes out as Flower's CLI sends it: the PEM that `ssh-keygen -e -m
// PKCS8` (the real tool) makes of the same public key.
TEST(ControlAPI, PublicKeyPEMIsTheKeysSubjectPublicKeyInfo) {
  CORVANE_REQUIRE(process::LookPath("ssh-keygen").ok(), "ssh-keygen missing");
  testutil::TempDir dir;
  auto key = MakeSuperNodeKey(dir.path() + "/supernode_key");
  ASSERT_TRUE(key.ok()) << key.message();
  process::Completed done;
  process::Options options;
  ASSERT_TRUE(
      process::Run("ssh-keygen", {"-e", "-m", "PKCS8", "-f", key->publicFile}, options, &done).ok())
      << done.output;
  auto pem = PublicKeyPEM(ReadFile(key->publicFile).value());
  ASSERT_TRUE(pem.ok()) << pem.message();
  EXPECT_EQ(pem.value(), done.output);

  const std::string good = ReadFile(key->publicFile).value();
  const std::string blob = good.substr(good.find(' ') + 1, good.rfind(' ') - good.find(' ') - 1);
  const std::vector<std::string> bad = {
      "", "ssh-ed25519 " + blob, "ecdsa-sha2-nistp384 !!!!",
      "ecdsa-sha2-nistp384 " + blob.substr(0, blob.size() - 8)};  // a point cut short
  for (const std::string& line : bad) {
    EXPECT_FALSE(PublicKeyPEM(line).ok()) << line;
  }
}

TEST(ControlAPI, RegisterNodeRequestIsFieldOneWithTheKey) {
  // A length past 127 takes a second varint byte.
  for (size_t n : {size_t{5}, size_t{215}}) {
    const std::string pem(n, 'k');
    const std::string body = RegisterNodeRequestBody(pem);
    const std::string head = n < 128 ? std::string{'\x0a', static_cast<char>(n)}
                                     : std::string{'\x0a', static_cast<char>((n & 0x7f) | 0x80),
                                                   static_cast<char>(n >> 7)};
    EXPECT_EQ(body, head + pem) << n;
  }
}

// A stand-in front: our own TLS server in this process, with a certificate of
// a stack CA for 127.0.0.1, answering register-node as it is told.
class RegisterKey : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE(process::LookPath("openssl").ok() && process::LookPath("ssh-keygen").ok(),
                    "openssl or ssh-keygen missing");
    auto tls = MakeStackTLS(dir_ / "tls", "127.0.0.1", "openssl", dir_.path());
    ASSERT_TRUE(tls.ok()) << tls.message();
    tls_ = tls.value();
    auto other = MakeStackTLS(dir_ / "other", "127.0.0.1", "openssl", dir_.path());
    ASSERT_TRUE(other.ok()) << other.message();
    other_ = other.value();
    auto key = MakeSuperNodeKey(dir_ / "supernode_key");
    ASSERT_TRUE(key.ok()) << key.message();
    key_ = key.value();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Serves `certFile` on `host`; returns the port.
  int Serve(const std::string& host, const std::string& certFile, const std::string& keyFile) {
    server_ = std::make_unique<http::Server>();
    server_->Handle(kRegisterNodePath, [this](const http::Request& req, http::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      res = reply_;
    });
    EXPECT_TRUE(server_->UseTLS(certFile, keyFile).ok());
    auto port = server_->Bind(host + ":0");
    EXPECT_TRUE(port.ok()) << port.message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
    return port.ok() ? port.value() : 0;
  }

  ControlConnection Connection(const std::string& host, int port, const std::string& ca) {
    return {host, port, "corvane", kSecret, ca};
  }

  static constexpr const char* kSecret = "front-secret-0123456789";
  testutil::TempDir dir_;
  StackTLS tls_, other_;
  SuperNodeKey key_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<http::Request> seen_;
  http::Response reply_;
};

TEST_F(RegisterKey, SendsTheKeyAsFlowerDoesAndReadsEveryKindOfReply) {
  const int port = Serve("127.0.0.1", tls_.certFile, tls_.keyFile);
  struct Case {
    const char* name;
    int status;
    std::string contentType, body;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"registered", 200, "application/protobuf", std::string("\x08\xb9\x60", 3), ""},
      {"a later field too", 200, "application/protobuf", std::string("\x08\x07\x12\x02hi", 6), ""},
      {"no node ID", 200, "application/protobuf", "",
       "the SuperLink's reply to the key: no node ID"},
      {"front refuses the secret", 401, "text/plain", "",
       "the server node's front refused the proxy secret (HTTP 401)"},
      {"Flower's own reason", 400, "application/json",
       R"({"code":"PUBLIC_KEY_NOT_VALID","detail":"Invalid public key"})",
       "the SuperLink refused the key (HTTP 400): Invalid public key"},
      {"another status, its body shown without the secret", 502, "text/plain",
       std::string("bad gateway for corvane:") + kSecret + "\n",
       "HTTP 502 from the server node's front: bad gateway for corvane:***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      reply_ = http::Response{};
      reply_.status = c.status;
      reply_.SetContent(c.body, c.contentType);
      seen_.clear();
    }
    auto id = RegisterSuperNodeKey(Connection("127.0.0.1", port, tls_.caFile), key_);
    if (c.want.empty()) {
      ASSERT_TRUE(id.ok()) << id.message();
      EXPECT_EQ(id.value(), c.status == 200 && c.body[1] == '\x07' ? 7u : 12345u);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.message(), c.want);
    }
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    const http::Request& req = seen_[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.HeaderValue("Content-Type"), "application/protobuf");
    // base64("corvane:front-secret-0123456789")
    EXPECT_EQ(req.HeaderValue("Authorization"),
              "Basic Y29ydmFuZTpmcm9udC1zZWNyZXQtMDEyMzQ1Njc4OQ==");
    EXPECT_EQ(req.body,
              RegisterNodeRequestBody(PublicKeyPEM(ReadFile(key_.publicFile).value()).value()));
  }
}

// The secret goes only to a server that proves itself with the stack's CA
// for the address asked for.
TEST_F(RegisterKey, NothingReachesAServerThatCannotProveItself) {
  struct Case {
    const char* name;
    std::string host;   // served and asked for
    bool ownCA;         // the certificate is of the stack's CA, else of another
    bool loopbackCert;  // the certificate names 127.0.0.1 only
  };
  const std::vector<Case> cases = {
      {"a certificate of another CA", "127.0.0.1", false, false},
      {"the stack's CA, another address", "127.0.0.3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StackTLS& served = c.ownCA ? tls_ : other_;
    const int port = Serve(c.host, c.loopbackCert ? served.loopbackCertFile : served.certFile,
                           c.loopbackCert ? served.loopbackKeyFile : served.keyFile);
    auto id = RegisterSuperNodeKey(Connection(c.host, port, tls_.caFile), key_);
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.message().find("did not prove itself"), std::string::npos) << id.message();
    EXPECT_EQ(id.message().find(kSecret), std::string::npos);
    {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(seen_.empty());
    }
    TearDown();
    server_.reset();
  }
  // Nobody listening: unavailable, within the time limit.
  auto id = RegisterSuperNodeKey(Connection("127.0.0.1", 1, tls_.caFile), key_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().code(), ErrorCode::kUnavailable) << id.message();
}

}  // namespace
}  // namespace corvane::flower
