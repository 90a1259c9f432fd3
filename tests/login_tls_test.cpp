// The login node's TLS: the CA and certificate `start` makes, the server's TLS
// listener, and the API client that trusts that CA alone and says nothing to a
// peer that cannot prove itself.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "proxy/caddyfile.h"
#include "setup/login_tls.h"
#include "setup/private_home.h"
#include "slurm/jobscript.h"
#include "testutil.h"
#include "util/http/server.h"
#include "util/process.h"

namespace corvane {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison. A
// missing file gives 0, which cannot be mistaken for 0600 or 0700.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LoginTLS, MadeOnceThenKeptUntilANameIsMissing) {
  CORVANE_REQUIRE(process::LookPath("openssl").ok(), "openssl missing");
  testutil::TempDir dir;
  const std::string tlsDir = dir / "config/tls";
  bool made = false;
  auto first = setup::EnsureLoginTLSIn(tlsDir, {"login1", "127.0.0.1", "::1"}, &made);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(made);
  EXPECT_EQ(Mode(tlsDir), 0700u);
  for (const auto& f : {first->caFile, first->certFile, first->keyFile}) {
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
  // Nothing can mint another certificate the clients trust.
  EXPECT_FALSE(Exists(tlsDir + "/ca.key"));
  process::Completed done;
  ASSERT_TRUE(
      process::Run("openssl", {"verify", "-CAfile", first->caFile, first->certFile}, {}, &done)
          .ok())
      << done.output;
  ASSERT_TRUE(
      process::Run("openssl", {"x509", "-noout", "-text", "-in", first->certFile}, {}, &done).ok());
  // The order is that of the names passed in. Text that parses as an address must be an IP entry,
  // not a DNS one, and openssl prints ::1 in its long form.
  EXPECT_NE(done.output.find("DNS:login1, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << done.output;

  // The CA's contents mark the generation: without ca.key a new certificate cannot be signed by
  // the old CA, so making one changes this file too.
  auto ca = testutil::ReadTestFile(first->caFile);
  // Fewer names in another order are still covered by the certificate, so this call keeps it; the
  // set does not have to match exactly.
  auto again = setup::EnsureLoginTLSIn(tlsDir, {"127.0.0.1", "login1"}, &made);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_FALSE(made) << "a certificate that names everything is kept";
  EXPECT_EQ(testutil::ReadTestFile(first->caFile), ca);

  auto widened = setup::EnsureLoginTLSIn(tlsDir, {"127.0.0.1", "login1", "10.213.0.1"}, &made);
  ASSERT_TRUE(widened.ok()) << widened.message();
  EXPECT_TRUE(made) << "a new address needs a new certificate";
  EXPECT_NE(testutil::ReadTestFile(first->caFile), ca);

  // Nothing that could carry OpenSSL configuration syntax is accepted.
  for (const char* bad : {"10.0.0.1,DNS:evil", "a b", "x\ny"}) {
    EXPECT_FALSE(setup::MakeLoginTLS(dir / "bad", {bad}).ok()) << bad;
  }
  for (const auto& n : setup::LoginNames({"0.0.0.0", "[::1]", "bad name", "login.example"})) {
    EXPECT_NE(n, "0.0.0.0");
    EXPECT_NE(n, "bad name");
  }
}

// A TLS server in this process, with the handler counting what reached it.
class PinnedTLS : public ::testing::Test {
 protected:
  // Both certificates are for the same names, so in the tests below they differ to a client only
  // in the CA that signed them.
  void SetUp() override {
    CORVANE_REQUIRE(process::LookPath("openssl").ok(), "openssl missing");
    auto tls = setup::MakeLoginTLS(dir_ / "owner", {"localhost", "127.0.0.1"});
    ASSERT_TRUE(tls.ok()) << tls.message();
    owner_ = tls.value();
    auto other = setup::MakeLoginTLS(dir_ / "other", {"localhost", "127.0.0.1"});
    ASSERT_TRUE(other.ok()) << other.message();
    other_ = other.value();
  }
  // Serve blocks in the thread until the server is stopped, so Stop has to come before join.
  // Destroying a thread that is still joinable would end the process. The null check covers tests
  // that never got as far as Serve.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Serves with `tls`'s certificate; returns the port.
  int Serve(const setup::LoginTLS& tls) {
    // A second call replaces server_ and thread_, so the caller must have stopped and joined the
    // first pair: the old thread still uses server_, and assigning over a joinable std::thread
    // terminates the process.
    server_ = std::make_unique<http::Server>();
    server_->RequireBearerToken(kToken, {"/api/", R"({"error":"unauthorized"})", nullptr});
    server_->Handle("/api/spin", [this](const http::Request&, http::Response& res) {
      ++reached_;
      http::WriteJSON(res, 200, json::Value{{"ok", true}});
    });
    EXPECT_TRUE(server_->UseTLS(tls.certFile, tls.keyFile).ok());
    // Port 0 lets the system choose a free one. Binding before the thread starts makes the number
    // known to the caller at once.
    auto port = server_->Bind("127.0.0.1:0");
    EXPECT_TRUE(port.ok()) << port.message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
    return port.ok() ? port.value() : 0;
  }

  static constexpr const char* kToken = "pinned-token-0123456789abcdef0123456789";
  testutil::TempDir dir_;
  setup::LoginTLS owner_, other_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::atomic<int> reached_{0};
};

TEST_F(PinnedTLS, OnlyTheServerWithThePinnedCertificateHearsTheRequest) {
  struct Case {
    const char* name;
    bool ownerServes;  // else a server with a certificate from another CA
    std::string host;
    bool answered;
  };
  const Case cases[] = {
      {"owner, by address", true, "127.0.0.1", true},
      {"owner, by name", true, "localhost", true},
      {"impostor with a good certificate of another CA", false, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reached_ = 0;
    int port = Serve(c.ownerServes ? owner_ : other_);
    auto client = api::APIClient::New(fmt::format("https://{}:{}", c.host, port), kToken,
                                      api::APITrust{owner_.caFile, false});
    ASSERT_TRUE(client.ok()) << client.message();
    auto reply = client->Get("/api/spin");
    if (c.answered) {
      ASSERT_TRUE(reply.ok()) << reply.message();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reached_.load(), 1);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.message().find("did not prove itself"), std::string::npos) << reply.message();
      EXPECT_EQ(reached_.load(), 0);
    }
    // The next round's Serve needs the old thread finished. If an ASSERT_ leaves the loop early,
    // TearDown does this instead.
    server_->Stop();
    thread_.join();
  }
}

TEST_F(PinnedTLS, NoCertificateNoPlainHTTPAndNameChecked) {
  // https without a CA to check against, and http unless allowed, are
  // refused before any connection.
  EXPECT_FALSE(api::APIClient::New("https://127.0.0.1:1", kToken, api::APITrust{"", true}).ok());
  // The CA file is given, so the scheme alone causes this refusal; the same call with the last
  // flag set to true is accepted below.
  auto plain =
      api::APIClient::New("http://127.0.0.1:1", kToken, api::APITrust{owner_.caFile, false});
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.message().find("plain HTTP"), std::string::npos) << plain.message();
  EXPECT_TRUE(
      api::APIClient::New("http://127.0.0.1:1", kToken, api::APITrust{owner_.caFile, true}).ok());

  // The owner's certificate, but for other names than the one dialled.
  auto narrow = setup::MakeLoginTLS(dir_ / "narrow", {"login9.example"});
  ASSERT_TRUE(narrow.ok()) << narrow.message();
  int port = Serve(narrow.value());
  auto client = api::APIClient::New(fmt::format("https://127.0.0.1:{}", port), kToken,
                                    api::APITrust{narrow->caFile, false});
  ASSERT_TRUE(client.ok());
  auto reply = client->Get("/api/spin");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reached_.load(), 0);

  // A plain client on the TLS port gets no HTTP answer.
  testutil::HttpClient raw("127.0.0.1", port);
  // The server may wait for a TLS handshake that never comes; the two-second limits keep the test
  // from hanging.
  raw.set_connection_timeout(2, 0);
  raw.set_read_timeout(2, 0);
  auto res = raw.Get("/health");
  EXPECT_FALSE(res && res->status == 200);
}

TEST(LoginProxyCaddyfile, AdminLineIsThePrivateSocketOnly) {
  const std::string sock = "unix//h/.corvane/run/caddy-admin.sock";
  const std::string want = "\tadmin unix//h/.corvane/run/caddy-admin.sock\n";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // In these cases the wanted line takes the place of the first admin line and later ones are
  // dropped, so `admin a` and `admin b` become one line. With no admin line it goes straight after
  // the opening brace. An admin line inside a site block is left alone.
  const Case cases[] = {
      {"kept as it is", "{\n" + want + "\tauto_https off\n}\n:80 {\n}\n",
       "{\n" + want + "\tauto_https off\n}\n:80 {\n}\n"},
      {"open admin replaced in place", "{\n\tauto_https off\n\tadmin localhost:2019\n}\n",
       "{\n\tauto_https off\n" + want + "}\n"},
      {"admin off replaced", "{\n\tadmin off\n}\n", "{\n" + want + "}\n"},
      {"admin block replaced, other blocks kept",
       "{\n\tadmin :2019 {\n\t\torigins x\n\t}\n\tservers {\n\t\tprotocols h1\n\t}\n}\n",
       "{\n" + want + "\tservers {\n\t\tprotocols h1\n\t}\n}\n"},
      {"every admin line goes", "{\n\tadmin a\n\tadmin b\n}\n", "{\n" + want + "}\n"},
      {"missing admin added", "# mine\n{\n\tdebug\n}\n", "# mine\n{\n" + want + "\tdebug\n}\n"},
      {"no global block: one put first", ":80 {\n\tadmin x\n}\n",
       "{\n" + want + "}\n:80 {\n\tadmin x\n}\n"},
  };
  for (const auto& c : cases) {
    auto got = proxy::caddyfile::WithAdmin(c.in, "unix//h/.corvane/run/caddy-admin.sock");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.message();
    EXPECT_EQ(got.value(), c.out) << c.name;
    // Feeding the result back in must change nothing, so the rewrite can be repeated on a file it
    // has already handled.
    auto twice = proxy::caddyfile::WithAdmin(got.value(), "unix//h/.corvane/run/caddy-admin.sock");
    EXPECT_EQ(twice.value(), got.value()) << c.name;
  }
  EXPECT_FALSE(proxy::caddyfile::WithAdmin("{\n\tadmin x\n", "unix//s").ok());
}

TEST(LoginProxyCaddyfile, SitesSpeakTLSAndKeepTheirPortWithoutAStack) {
  proxy::caddyfile::ControlAccess access{"127.0.0.1", "$2a$14$abc", false, "/h/tls/login.crt",
                                         "/h/tls/login.key"};
  auto block = proxy::caddyfile::ControlAccessBlock(access);
  ASSERT_TRUE(block.ok()) << block.message();
  EXPECT_NE(block->find("\tbind 127.0.0.1\n\ttls /h/tls/login.crt /h/tls/login.key\n"),
            std::string::npos)
      << block.value();
  access.keyFile = "relative.key";
  EXPECT_FALSE(proxy::caddyfile::ControlAccessBlock(access).ok());
  // Written into the block as it stands, this path would end the site and open another on port 80.
  access.keyFile = "/h/k\n}\n:80 {";
  EXPECT_FALSE(proxy::caddyfile::ControlAccessBlock(access).ok());

  // Idle, routed, idle again: one block for the port throughout.
  auto idle = proxy::caddyfile::WithIdleRoute("", 9093);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle.value(), proxy::caddyfile::IdleRouteBlock(9093));
  EXPECT_NE(idle->find("respond \"No Flower stack is running\" 503"), std::string::npos);
  auto routed =
      proxy::caddyfile::WithControlRoute(idle.value(), 9093, "10.0.0.12:41234", "/h/ca.crt");
  ASSERT_TRUE(routed.ok());
  // The result is the route block and nothing else, so the idle block for 9093 was replaced, not
  // joined by a second one for the same port.
  EXPECT_EQ(routed.value(),
            proxy::caddyfile::ControlRouteBlock(9093, "10.0.0.12:41234", "/h/ca.crt"));
  auto back = proxy::caddyfile::WithIdleRoute(routed.value(), 9093);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), idle.value());
}

TEST(HomeOwnership, RefusedWhenOthersCouldChangeIt) {
  testutil::TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home + "/.corvane");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(home.c_str(), 0755);
  EXPECT_TRUE(setup::CheckHomeOwnership(home + "/.corvane").ok());
  EXPECT_TRUE(setup::CheckHomeOwnership(home + "/not-made-yet").ok());

  ::chmod(home.c_str(), 0775);
  // .corvane itself is unchanged; it is the group-writable parent that is refused, since whoever
  // can write there can rename .corvane and put another in its place. The message names that
  // parent.
  auto st = setup::CheckHomeOwnership(home + "/.corvane");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(home + " can be changed by other users"), std::string::npos)
      << st.message();
  ::chmod(home.c_str(), 01777);  // sticky, like /tmp: others cannot swap what is yours
  EXPECT_TRUE(setup::CheckHomeOwnership(home + "/.corvane").ok());
  ::chmod(home.c_str(), 0755);
  // Giving a directory to another user takes root, so this part is skipped for everyone else. home
  // is back at 0755 by now, so the owner is all that is wrong.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown((home + "/.corvane").c_str(), 65534, 65534), 0);
    auto other = setup::CheckHomeOwnership(home + "/.corvane");
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.message().find("belongs to another user (uid 65534)"), std::string::npos);
  }
}

TEST(JobScript, TheAgentsCallTheServerOverTLSUnlessToldOtherwise) {
  api::SpinRequest req;
  req.NumNodes = 1;
  auto tls = slurm::CreateFlowerStackScript(req, "10.213.0.1", "8080", "/c/credential");
  ASSERT_TRUE(tls.ok());
  EXPECT_NE(tls->find("export CORVANE_API_SERVER=https://10.213.0.1:8080\n"), std::string::npos);
  EXPECT_EQ(tls->find("CORVANE_ALLOW_HTTP"), std::string::npos);
  // An IPv6 address needs brackets in a URL, or its last group and the port would run together:
  // fd00::1 and 8080 give [fd00::1]:8080.
  auto plain = slurm::CreateFlowerStackScript(req, "fd00::1", "8080", "/c/credential", true);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->find("export CORVANE_API_SERVER=http://[fd00::1]:8080\n"
                        "export CORVANE_ALLOW_HTTP=1\n"),
            std::string::npos)
      << plain.value();
}

}  // namespace
}  // namespace corvane
