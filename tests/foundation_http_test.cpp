// The control server's routing, authentication and connection handling,
// against a real `corvane start` child on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace corvane {
namespace {

using testutil::ServerProcess;
using testutil::TempDir;

const char* const kUnauthorizedBody = "{\"error\":\"unauthorized\"}\n";

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerProcess::Options opt;
    opt.home = home_.path();
    std::string why;
    server_ = ServerProcess::Start(opt, &why);
    ASSERT_NE(server_, nullptr) << why;
  }

  // Sends `method path` with the given headers and an optional body.
  httplib::Result Send(const std::string& method, const std::string& path,
                       const httplib::Headers& headers = {}, const std::string& body = "") {
    auto c = server_->Client();
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return c->send(req);
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

// A plain TCP connection to the server, for requests httplib will not send
// and for connections held open.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The status line of the reply to a raw request, read until the peer closes.
std::string RawStatusLine(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0 || !SendAll(fd, request)) return "connect/send failed";
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(ControlServer, HealthAnswersWithStatusAndTimestamp) {
  for (const char* path : {"/health", "/health?verbose=1"}) {
    auto res = Send("GET", path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(
        res->body, std::regex(R"re(\{"status":"healthy","timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2})re"
                              R"re(T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"\}\n)re")))
        << res->body;
  }
}

TEST_F(ControlServer, UnservedMethodsGet405) {
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {"POST", "/health"},           {"PUT", "/health"},
      {"DELETE", "/health"},         {"PATCH", "/health"},
      {"OPTIONS", "/health"},        {"HEAD", "/health"},
      {"POST", "/api/monitoring"},   {"HEAD", "/api/monitoring"},
      {"PUT", "/api/spin"},          {"PATCH", "/api/spin"},
      {"HEAD", "/api/spin"},         {"DELETE", "/api/flower/server"},
      {"HEAD", "/api/flower/server"}, {"GET", "/api/flower/client"},
      {"DELETE", "/api/flower/client"},
  };
  for (const auto& c : cases) {
    auto res = Send(c.method, c.path, server_->Auth());
    std::string name = c.method + " " + c.path;
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 405) << name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << name;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << name;
    if (c.method != "HEAD") EXPECT_EQ(res->body, "Method not allowed\n") << name;
  }
  // Methods that the HTTP library has no route kind for.
  for (const char* method : {"TRACE"}) {
    std::string line = RawStatusLine(
        server_->port(), std::string(method) + " /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(line, "HTTP/1.1 405 Method Not Allowed") << method;
  }
}

TEST_F(ControlServer, UnknownPathsGet404) {
  for (const char* path : {"/health/", "/nosuch", "/", "/HEALTH", "/api/spin/1", "/api/nosuch",
                           "/api/flower", "/api/"}) {
    auto res = Send("GET", path, server_->Auth());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(ControlServer, ApiPathsNeedTheBearerToken) {
  const std::string token = server_->token();
  const std::vector<std::pair<std::string, httplib::Headers>> credentials = {
      {"none", {}},
      {"wrong token", {{"Authorization", "Bearer wrong"}}},
      {"token with suffix", {{"Authorization", "Bearer " + token + "x"}}},
      {"token prefix", {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}}},
      {"bare token", {{"Authorization", token}}},
      {"basic scheme", {{"Authorization", "Basic " + token}}},
      {"empty bearer", {{"Authorization", "Bearer "}}},
  };
  // Checked before the route and the method.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/spin"},          {"POST", "/api/spin"},         {"DELETE", "/api/spin"},
      {"PUT", "/api/spin"},          {"GET", "/api/monitoring"},    {"GET", "/api/flower/server"},
      {"POST", "/api/flower/server"}, {"POST", "/api/flower/client"}, {"GET", "/api/nosuch"},
  };
  for (const auto& [cred_name, headers] : credentials) {
    for (const auto& [method, path] : requests) {
      std::string name = cred_name + ": " + method + " " + path;
      auto res = Send(method, path, headers, method == "POST" ? "{}" : "");
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, 401) << name;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << name;
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer") << name;
      EXPECT_EQ(res->body, kUnauthorizedBody) << name;
    }
  }
  // /health needs none; with the token /api/nosuch is an ordinary 404.
  auto health = Send("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto nosuch = Send("GET", "/api/nosuch", server_->Auth());
  ASSERT_TRUE(nosuch);
  EXPECT_EQ(nosuch->status, 404);
}

TEST_F(ControlServer, BodiesOverOneMebibyteAreRefused) {
  const size_t mib = 1 << 20;
  // Exactly 1 MiB reaches the handler, which finds no JSON in it.
  auto at_limit = Send("POST", "/api/flower/client", server_->Auth(), std::string(mib, 'x'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 400);

  auto over = Send("POST", "/api/flower/client", server_->Auth(), std::string(mib + 1, 'x'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  // The same without a declared length.
  auto c = server_->Client();
  size_t sent = 0;
  auto chunked = c->Post(
      "/api/flower/client", server_->Auth(),
      [&](size_t, httplib::DataSink& sink) {
        if (sent >= 2 * mib) {
          sink.done();
          return true;
        }
        std::string chunk(64 * 1024, 'x');
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);

  // Bodies within the limit reach the handler whole, declared or chunked.
  const std::string json = "{\"ip\":\"10.0.0.1\"}";
  auto small = Send("POST", "/api/flower/client", server_->Auth(), json);
  bool chunk_sent = false;
  auto small_chunked = c->Post(
      "/api/flower/client", server_->Auth(),
      [&](size_t, httplib::DataSink& sink) {
        if (!chunk_sent) {
          chunk_sent = true;
          return sink.write(json.data(), json.size());
        }
        sink.done();
        return true;
      },
      "application/json");
  for (const auto* res : {&small, &small_chunked}) {
    ASSERT_TRUE(*res);
    // Decoded fine; refused only because no stack was spun up.
    EXPECT_EQ((*res)->status, 500);
    EXPECT_EQ((*res)->body, "{\"error\":\"stack not initialized\"}\n");
  }

  // The server goes on serving.
  auto health = Send("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A held long-poll occupies its own connection thread and nothing else.
TEST_F(ControlServer, HealthAnswersWhileLongPollsAreHeld) {
  const int kPolls = 64;
  const std::string request = "GET /api/flower/server HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer " + server_->token() + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kPolls; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, request)) << i;
    fds.push_back(fd);
  }

  auto c = server_->Client();
  c->set_read_timeout(10, 0);
  auto start = std::chrono::steady_clock::now();
  auto res = c->Get("/health");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // No stack exists, so every poll is still waiting for a server node.
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(pfds.data(), pfds.size(), 0), 0) << "a long-poll was answered early";

  for (int fd : fds) ::close(fd);
  server_->Stop();
}

// ---- where the token comes from ------------------------------------------------

TEST(ApiToken, StartCreatesAPrivateTokenFileAndReusesIt) {
  TempDir home;
  const std::string token_path = home / ".corvane/config/api_token";
  std::string first_token;
  for (int round = 0; round < 2; ++round) {
    ServerProcess::Options opt;
    opt.home = home.path();
    opt.token = std::nullopt;  // no CORVANE_API_TOKEN
    std::string why;
    auto s = ServerProcess::Start(opt, &why);
    ASSERT_NE(s, nullptr) << why;

    std::string text = testutil::ReadTestFile(token_path);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}\n?"))) << text;
    EXPECT_EQ(testutil::FileMode(token_path), 0600);
    if (round == 0) first_token = s->token();
    EXPECT_EQ(s->token(), first_token) << "the file must not be rewritten";

    auto with = s->Client()->Get("/api/nosuch", s->Auth());
    auto without = s->Client()->Get("/api/nosuch");
    ASSERT_TRUE(with && without);
    EXPECT_EQ(with->status, 404);
    EXPECT_EQ(without->status, 401);
  }
}

TEST(ApiToken, EnvironmentWinsOverFileAndFileLineIsTrimmed) {
  const std::string kFileToken = "from-file-0123456789abcdefghijklmnop";
  const std::string kEnvToken = "from-env-0123456789abcdefghijklmnopq";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string accepted, refused;
  };
  const std::vector<Case> cases = {
      {"file only", std::nullopt, kFileToken, "  " + kFileToken + "  "},
      {"empty env falls back to file", std::string(""), kFileToken, ""},
      {"env set", kEnvToken, kEnvToken, kFileToken},
  };
  for (const auto& c : cases) {
    TempDir home;
    testutil::WriteTestFile(home / ".corvane/config/api_token",
                            "  " + kFileToken + " \t\nsecond\n", 0600);
    ServerProcess::Options opt;
    opt.home = home.path();
    opt.token = c.env;
    std::string why;
    auto s = ServerProcess::Start(opt, &why);
    ASSERT_NE(s, nullptr) << c.name << ": " << why;
    auto ok = s->Client()->Get("/api/nosuch", {{"Authorization", "Bearer " + c.accepted}});
    auto bad = s->Client()->Get("/api/nosuch", {{"Authorization", "Bearer " + c.refused}});
    ASSERT_TRUE(ok && bad) << c.name;
    EXPECT_EQ(ok->status, 404) << c.name;
    EXPECT_EQ(bad->status, 401) << c.name;
  }
}

// A token others may know, or one short enough to guess, is refused before
// anything listens; the message names the source and the fix, never the token.
TEST(ApiToken, StartRefusesAnOpenFileAndAShortToken) {
  const std::string good = "good-token-0123456789abcdefghijklmn";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string file;  // "" : no file
    mode_t mode;
    std::string err;   // "" : accepted; {path} is the token file
  } cases[] = {
      {"file readable by others", std::nullopt, good, 0644,
       "✗ API token refused: API token file {path} is open to group or others (mode 0644); the "
       "token may be known already: make a new one (rm {path} and run corvane start again) or, "
       "if it never left your account, run: chmod 600 {path}\n"},
      {"file readable by the group", std::nullopt, good, 0640,
       "✗ API token refused: API token file {path} is open to group or others (mode 0640)"},
      {"short file token", std::nullopt, "short-token\n", 0600,
       "✗ API token refused: API token in {path} is 11 characters long, at least 32 are needed: "
       "remove the file and run corvane start again to make a new one\n"},
      {"short CORVANE_API_TOKEN", std::string("a"), "", 0600,
       "✗ API token refused: CORVANE_API_TOKEN is 1 characters long, at least 32 are needed: set "
       "it to a random value such as the output of: openssl rand -hex 32\n"},
      {"31 characters", std::string(31, 'x'), "", 0600,
       "✗ API token refused: CORVANE_API_TOKEN is 31 characters long"},
      {"32 characters", std::string(32, 'x'), "", 0600, ""},
      // The file is not read when the environment gives the token.
      {"open file unused", good, good, 0644, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string path = home / ".corvane/config/api_token";
    if (!c.file.empty()) testutil::WriteTestFile(path, c.file, c.mode);
    testutil::RunOptions opt;
    opt.env = {{"HOME", home.path()}, {"PATH", home.path()}, {"CORVANE_API_TOKEN", c.env}};
    // An accepted token leaves the server running until the timeout.
    opt.timeout = std::chrono::seconds(c.err.empty() ? 5 : 20);
    const std::string port = std::to_string(testutil::FreePort());
    testutil::RunResult r = testutil::RunCorvane({"start", "--host", "127.0.0.1", "--port", port},
                                                 opt);
    if (c.err.empty()) {
      EXPECT_TRUE(r.timed_out) << "the server should have kept running\n" << r.err;
      EXPECT_NE(r.out.find("Server ready at"), std::string::npos) << r.out;
      continue;
    }
    std::string want = c.err;
    for (size_t at; (at = want.find("{path}")) != std::string::npos;) want.replace(at, 6, path);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Starting Caddy"), std::string::npos) << "nothing may start: " << r.out;
    std::string token = c.env ? *c.env : c.file.substr(0, c.file.find('\n'));
    if (token.size() > 8) {
      EXPECT_EQ((r.out + r.err).find(token), std::string::npos) << "the token was printed";
    }
    if (!c.file.empty()) {
      EXPECT_EQ(testutil::FileMode(path), static_cast<int>(c.mode)) << "the file was changed";
    }
  }
}

}  // namespace
}  // namespace corvane
