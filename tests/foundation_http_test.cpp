// The control server's routing, authentication and connection handling,
// against a real `corvane start` child on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace corvane {
namespace {

// The control server's rules: /api/ needs the token, and /health keeps a
// stranger's connection.
void GuardAPI(http::Server& server, std::string token) {
  server.RequireBearerToken(std::move(token), {"/api/", R"({"error":"unauthorized"})", nullptr});
  server.KeepAliveForStrangers("/health");
}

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
  testutil::HttpResult Send(const std::string& method, const std::string& path,
                            const http::Headers& headers = {}, const std::string& body = "") {
    auto c = server_->Client();
    http::Headers h = headers;
    if (!body.empty()) h.emplace("Content-Type", "application/json");
    return c->Send(method, path, h, body);
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

// A plain TCP connection to the server, for requests a client will not send
// and for connections held open.
// `from`: the loopback address to connect from, the kernel's choice when empty.
int Connect(int port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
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

std::string ReadAll(int fd, std::chrono::milliseconds bound = std::chrono::seconds(10));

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
      {"POST", "/health"},
      {"PUT", "/health"},
      {"DELETE", "/health"},
      {"PATCH", "/health"},
      {"OPTIONS", "/health"},
      {"HEAD", "/health"},
      {"POST", "/api/monitoring"},
      {"HEAD", "/api/monitoring"},
      {"PUT", "/api/spin"},
      {"PATCH", "/api/spin"},
      {"HEAD", "/api/spin"},
      {"DELETE", "/api/flower/server"},
      {"HEAD", "/api/flower/server"},
      {"GET", "/api/flower/client"},
      {"DELETE", "/api/flower/client"},
  };
  for (const auto& c : cases) {
    auto res = Send(c.method, c.path, server_->Auth());
    std::string name = c.method + " " + c.path;
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 405) << name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << name;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << name;
    if (c.method != "HEAD") {
      EXPECT_EQ(res->body, "Method not allowed\n") << name;
    }
  }
  // Sent raw: methods a client library may refuse to send.
  for (const char* method : {"TRACE"}) {
    std::string line = RawStatusLine(
        server_->port(),
        std::string(method) + " /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(line, "HTTP/1.1 405 Method Not Allowed") << method;
  }
}

TEST_F(ControlServer, UnknownPathsGet404) {
  for (const char* path : {"/health/", "/nosuch", "/index.html", "/HEALTH", "/api/spin/1",
                           "/api/nosuch", "/api/flower", "/api/"}) {
    auto res = Send("GET", path, server_->Auth());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

// A stack's path is the collection's prefix and a name: the name's own
// route answers for every name, and nothing else under the prefix.
TEST_F(ControlServer, StackPathsReachTheNamedStack) {
  const std::vector<std::pair<std::string, int>> paths = {
      {"/api/stacks/nope", 404}, {"/api/stacks/a/b", 400}, {"/api/stacks/Nope", 400},
      {"/api/stacks/", 404},     {"/api/stacksx", 404},    {"/api/stacks", 200},
  };
  for (const auto& [path, want] : paths) {
    auto res = Send("GET", path, server_->Auth());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, want) << path << ": " << res->body;
  }
  auto named = Send("GET", "/api/stacks/nope", server_->Auth());
  ASSERT_TRUE(named);
  EXPECT_NE(named->body.find("No Flower stack nope is currently running"), std::string::npos)
      << named->body;
  auto bare = Send("GET", "/api/stacks/nope", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
}

TEST_F(ControlServer, ApiPathsNeedTheBearerToken) {
  const std::string token = server_->token();
  const std::vector<std::pair<std::string, http::Headers>> credentials = {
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
      {"GET", "/api/spin"},           {"POST", "/api/spin"},
      {"DELETE", "/api/spin"},        {"PUT", "/api/spin"},
      {"GET", "/api/monitoring"},     {"GET", "/api/flower/server"},
      {"POST", "/api/flower/server"}, {"POST", "/api/flower/client"},
      {"GET", "/api/nosuch"},         {"GET", "/metrics"},
      {"GET", "/api/logs"},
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
  auto chunked = c->PostChunked("/api/flower/client", server_->Auth(), [&](std::string* chunk) {
    if (sent >= 2 * mib) return false;
    chunk->assign(64 * 1024, 'x');
    sent += chunk->size();
    return true;
  });
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);

  // Bodies within the limit reach the handler whole, declared or chunked.
  const std::string json = "{\"ip\":\"10.0.0.1\"}";
  auto small = Send("POST", "/api/flower/client", server_->Auth(), json);
  bool chunk_sent = false;
  auto small_chunked =
      c->PostChunked("/api/flower/client", server_->Auth(), [&](std::string* chunk) {
        if (chunk_sent) return false;
        chunk_sent = true;
        *chunk = json;
        return true;
      });
  for (const auto* res : {&small, &small_chunked}) {
    ASSERT_TRUE(*res);
    // Decoded fine; refused only because no stack's job sent it.
    EXPECT_EQ((*res)->status, 403);
    EXPECT_EQ((*res)->body, "{\"error\":\"Forbidden\"}\n");
  }

  // The server goes on serving.
  auto health = Send("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A held long-poll holds no worker: with four times as many polls held as
// there are workers, a route the workers answer still answers at once.
// (/health would prove nothing: the I/O thread answers it.)
TEST_F(ControlServer, WorkerRoutesAnswerWhileLongPollsAreHeld) {
  const int kPolls = 4 * static_cast<int>(http::kWorkerThreads);
  const std::string request =
      "GET /api/flower/server HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      server_->token() + "\r\n\r\n";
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
  auto res = c->Get("/api/spin", server_->Auth());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404) << res->body;  // no stack: the handler ran
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // No stack exists, so every poll is still waiting for a server node.
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(pfds.data(), pfds.size(), 0), 0) << "a long-poll was answered early";

  for (int fd : fds) ::close(fd);
  server_->Stop();
}

// A server whose stack is job 7, submitted, with 127.0.0.9 its one node;
// null with `why` when it does not come up so.
std::unique_ptr<ServerProcess> ServerWithSubmittedStack(const TempDir& home, const TempDir& bin,
                                                        std::string* why) {
  testutil::WriteExecutable(bin / "sbatch", "#!/bin/sh\necho 'Submitted batch job 7'\n");
  testutil::InstallStandInJobNodes(bin.path(), {"127.0.0.9"});
  testutil::InstallStandInProxy(home.path());
  ServerProcess::Options opt;
  opt.home = home.path();
  opt.path_env = bin.path() + ":/usr/bin:/bin";
  auto server = ServerProcess::Start(opt, why);
  if (server == nullptr) return nullptr;
  auto spin =
      server->Client()->Post("/api/spin", server->Auth(), R"({"num_nodes":1})", "application/json");
  if (!spin || spin->status != 200) {
    *why = spin ? spin->body : "no reply to the spin";
    return nullptr;
  }
  return server;
}

// A poll for the server node, on a connection of its own.
std::string HeldPollRequest(const std::string& token) {
  return "GET /api/flower/server HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
         "Authorization: Bearer " +
         token + "\r\n\r\n";
}

// Held polls for the server node are answered by its registration, and a
// poll whose client left does not get in the way.
TEST(ServerNodeLongPoll, RegistrationAnswersEveryHeldPoll) {
  TempDir home, bin;
  std::string why;
  auto server = ServerWithSubmittedStack(home, bin, &why);
  ASSERT_NE(server, nullptr) << why;
  auto c = server->Client();

  const std::string poll = HeldPollRequest(server->token());
  int gone = Connect(server->port());
  ASSERT_TRUE(SendAll(gone, poll));
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(Connect(server->port()));
    ASSERT_TRUE(SendAll(held.back(), poll));
  }
  ::close(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testutil::WriteStandInStackCA(home.path(), "7");
  auto node = server->Client();
  node->set_source("127.0.0.9");
  auto reg =
      node->Post("/api/flower/server", testutil::WithJobCredential(home.path(), server->Auth()),
                 R"({"ip":"127.0.0.9","server_app_io_api_port":1,"fleet_api_port":2,)"
                 R"("control_api_port":3})",
                 "application/json");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  for (int fd : held) {
    std::string reply = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("ip":"127.0.0.9")"), std::string::npos) << reply;
  }
  auto late = c->Get("/api/flower/server", server->Auth());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

// The registration's reply goes out before any held poll's, and the polls,
// woken a batch at a time, are all answered: several batches' worth here.
TEST(ServerNodeLongPoll, RegistrationRepliesBeforeTheHeldPolls) {
  TempDir home, bin;
  std::string why;
  auto server = ServerWithSubmittedStack(home, bin, &why);
  ASSERT_NE(server, nullptr) << why;
  auto c = server->Client();

  constexpr int kPolls = 700;
  const std::string poll = HeldPollRequest(server->token());
  std::vector<int> held;
  for (int i = 0; i < kPolls; ++i) {
    // From many addresses, as from many client nodes: a peer may have only a
    // few heads unread at once, and a busy machine reads them late.
    held.push_back(Connect(server->port(), fmt::format("127.0.1.{}", 1 + i / 32)));
    ASSERT_GE(held.back(), 0) << i;
    ASSERT_TRUE(SendAll(held.back(), poll)) << i;
  }
  const std::string allHeld = fmt::format("corvane_held_long_polls {}\n", kPolls);
  for (int i = 0; i < 1000; ++i) {
    auto m = c->Get("/metrics", server->Auth());
    if (m && m->body.find(allHeld) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto m = c->Get("/metrics", server->Auth());
  ASSERT_TRUE(m);
  ASSERT_NE(m->body.find(allHeld), std::string::npos) << m->body;

  testutil::WriteStandInStackCA(home.path(), "7");
  // The registration from the job's node, on a raw connection polled with the rest.
  int reg = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.9", &from.sin_addr), 1);
  ASSERT_EQ(::bind(reg, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(server->port()));
  ASSERT_EQ(::connect(reg, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  const std::string body =
      R"({"ip":"127.0.0.9","server_app_io_api_port":1,"fleet_api_port":2,"control_api_port":3})";
  std::string request = "POST /api/flower/server HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& [name, value] : testutil::WithJobCredential(home.path(), server->Auth())) {
    request += name + ": " + value + "\r\n";
  }
  request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                         body.size(), body);
  ASSERT_TRUE(SendAll(reg, request));

  // Round by round, the connections with bytes to read; each reply is read
  // until its connection closes. The registration's first bytes must come in
  // a round no later than any poll's.
  std::vector<pollfd> pfds{{reg, POLLIN, 0}};
  for (int fd : held) pfds.push_back({fd, POLLIN, 0});
  std::vector<std::string> replies(pfds.size());
  std::vector<int> firstRound(pfds.size(), -1);
  size_t open = pfds.size();
  for (int round = 0; open > 0; ++round) {
    int ready = ::poll(pfds.data(), pfds.size(), 10000);
    ASSERT_GT(ready, 0) << open << " connections still unanswered";
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      if (firstRound[i] < 0) firstRound[i] = round;
      char buf[4096];
      ssize_t n = ::recv(pfds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        replies[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      ::close(pfds[i].fd);
      pfds[i].fd = -1;
      --open;
    }
  }
  EXPECT_EQ(replies[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies[0];
  const int firstPoll = *std::min_element(firstRound.begin() + 1, firstRound.end());
  EXPECT_LE(firstRound[0], firstPoll) << "a held poll was answered before the registration";
  for (size_t i = 1; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << replies[i];
    EXPECT_NE(replies[i].find(R"("ip":"127.0.0.9")"), std::string::npos) << replies[i];
  }
  auto after = c->Get("/metrics", server->Auth());
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("corvane_held_long_polls 0\n"), std::string::npos);
}

// ---- the server in this process, with small limits --------------------------------

// An http::Server on a loopback port served by a thread of the test.
class InProcess {
 public:
  explicit InProcess(http::Server::Options opt) : server_(opt) {}
  ~InProcess() { Stop(); }

  http::Server& server() { return server_; }
  int port() const { return port_; }

  void Start() {
    auto port = server_.Bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.message();
    port_ = port.value();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void Stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

http::Server::Options SmallOptions() {
  http::Server::Options opt;
  opt.max_connections = 4;
  opt.io_threads = 2;
  opt.workers = 2;
  opt.head_timeout = std::chrono::milliseconds(300);
  opt.reserved_unix = 0;
  return opt;
}

void Health(const http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, json::Value{{"status", "healthy"}});
}

// Waits until the peer closes `fd` (true) or `bound` passes (false).
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Everything the peer sends until it closes, read within `bound`.
std::string ReadAll(int fd, std::chrono::milliseconds bound) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, static_cast<int>(bound.count())) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(HttpServer, ConnectionCapClosesExcessAtAcceptAndServesAgainOnceBelow) {
  InProcess s(SmallOptions());
  s.server().Handle("/health", Health);
  s.Start();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect(s.port()));
    ASSERT_GE(held.back(), 0);
    // Part of a head: each connection counts while it waits.
    ASSERT_TRUE(SendAll(held.back(), "GET /health HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 100 && s.server().ActiveConnections() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(s.server().ActiveConnections(), 4);
  int excess = Connect(s.port());
  ASSERT_GE(excess, 0);  // the kernel accepts; the server closes it at once
  EXPECT_TRUE(ClosedWithin(excess, std::chrono::milliseconds(200)));
  ::close(excess);

  for (int fd : held) ::close(fd);
  testutil::HttpClient c("127.0.0.1", s.port());
  testutil::HttpResult res;
  for (int i = 0; i < 50 && !res; ++i) {
    res = c.Get("/health");
    if (!res) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Each deadline ends a connection that stalls in its phase: the head (even
// one trickling in), the wait for a kept-alive connection's next request,
// and a body whose bytes come further apart than the transfer deadline. A
// body whose bytes keep coming is served however long it takes in all.
TEST(HttpServer, DeadlinesCloseStalledConnectionsAndProgressKeepsABodyAlive) {
  auto opt = SmallOptions();
  opt.head_timeout = std::chrono::milliseconds(300);
  opt.idle_timeout = std::chrono::milliseconds(300);
  opt.transfer_timeout = std::chrono::milliseconds(300);
  InProcess s(opt);
  s.server().Handle("/health", Health);
  s.server().Handle("/echo", [](const http::Request& req, http::Response& res) {
    res.SetContent(req.body, "text/plain");
  });
  s.Start();
  using ms = std::chrono::milliseconds;
  const std::string body_head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;  // sent at once
    ms gap;             // then one byte of `trickle` per gap
    std::string trickle;
    std::string reply;  // the status line expected, if any
  };
  // Trickling rows take longer than the deadline in all: a deadline that
  // waited for the whole trickle would let every byte through.
  const std::vector<Case> cases = {
      {"silent from the accept", "", ms(0), "", ""},
      {"head trickling in", "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ", ms(100), "aaaaaaaa", ""},
      {"idle after a kept-alive reply", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", ms(0), "",
       "HTTP/1.1 200 OK"},
      {"body stalled halfway", body_head + "abc", ms(0), "", ""},
      {"body slower than the deadline", body_head, ms(500), "abcdef", ""},
      {"body slow but steady", body_head, ms(100), "abcdef", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    int fd = Connect(s.port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(SendAll(fd, c.first)) << c.name;
    bool sent_all = true;
    for (char b : c.trickle) {
      std::this_thread::sleep_for(c.gap);
      if (!SendAll(fd, std::string(1, b))) {
        sent_all = false;
        break;
      }
    }
    auto quiet_from = std::chrono::steady_clock::now();
    std::string got = ReadAll(fd, ms(1500));
    auto waited = std::chrono::steady_clock::now() - quiet_from;
    ::close(fd);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.reply) << c.name << ": " << got;
    bool steady = c.reply.find("200") != std::string::npos && !c.trickle.empty();
    if (steady) {
      EXPECT_TRUE(sent_all) << c.name;
      EXPECT_TRUE(got.ends_with("abcdef")) << c.name << ": " << got;
    } else if (!c.trickle.empty()) {
      EXPECT_FALSE(sent_all) << c.name << ": the trickle outlived the deadline";
    } else {
      // Closed by the deadline: not before it, and well before ReadAll's bound.
      EXPECT_GE(waited, ms(250)) << c.name;
      EXPECT_LT(waited, ms(1000)) << c.name;
    }
  }
}

// An AsyncHandler that parks its responder, as the long poll does.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<http::Responder> responder;
  int done = 0;

  http::AsyncHandler Handler(std::optional<std::chrono::milliseconds> expire = std::nullopt) {
    return [this, expire](const http::Request&, std::shared_ptr<http::Responder> r) {
      if (expire) {
        http::Response fallback;
        fallback.status = 404;
        fallback.SetContent("expired\n", "text/plain");
        r->Expire(*expire, std::move(fallback));
      }
      r->OnDone([this] {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      responder = r;
      cv.notify_all();
    };
  }
  bool WaitParked() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return responder != nullptr; });
  }
  bool WaitDone() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return done > 0; });
  }
};

TEST(HttpServer, HeldRequestsAnswerFromAnyThreadExpireAndEndWithTheClient) {
  const std::string request = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  {
    SCOPED_TRACE("answered from another thread");
    Parked parked;
    InProcess s(SmallOptions());
    s.server().HandleAsync("/hold", parked.Handler());
    s.Start();
    int fd = Connect(s.port());
    ASSERT_TRUE(SendAll(fd, request));
    ASSERT_TRUE(parked.WaitParked());
    std::thread([r = parked.responder] {
      http::Response res;
      res.SetContent("late\n", "text/plain");
      r->Send(res);
      r->Send(res);  // only the first counts
    }).join();
    std::string reply = ReadAll(fd, std::chrono::milliseconds(500));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("late\n"), reply.size() - 5) << reply;
    EXPECT_EQ(reply.find("late\n", reply.find("late\n") + 1), std::string::npos) << reply;
    EXPECT_TRUE(parked.WaitDone());
    ::close(fd);
  }
  {
    SCOPED_TRACE("the bound passes");
    Parked parked;
    InProcess s(SmallOptions());
    s.server().HandleAsync("/hold", parked.Handler(std::chrono::milliseconds(200)));
    s.Start();
    int fd = Connect(s.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(fd, request));
    std::string reply = ReadAll(fd, std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(parked.WaitDone());
    ::close(fd);
  }
  {
    SCOPED_TRACE("the client goes away");
    Parked parked;
    InProcess s(SmallOptions());
    s.server().HandleAsync("/hold", parked.Handler());
    s.Start();
    int fd = Connect(s.port());
    ASSERT_TRUE(SendAll(fd, request));
    ASSERT_TRUE(parked.WaitParked());
    ::close(fd);
    EXPECT_TRUE(parked.WaitDone()) << "a held request outlived its client";
    EXPECT_TRUE(parked.responder->Done());
    parked.responder->Send(http::Response{});  // harmless now
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderBehindASlowOne) {
  InProcess s(SmallOptions());
  s.server().Handle("/slow", [](const http::Request&, http::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.SetContent("slow\n", "text/plain");
  });
  s.server().Handle("/fast", [](const http::Request&, http::Response& res) {
    res.SetContent("fast\n", "text/plain");
  });
  s.Start();
  int fd = Connect(s.port());
  ASSERT_TRUE(SendAll(fd,
                      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                      "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                      "GET /nosuch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string replies = ReadAll(fd);
  ::close(fd);
  size_t slow = replies.find("slow\n"), fast = replies.find("fast\n"),
         missing = replies.find("404 page not found\n");
  ASSERT_NE(slow, std::string::npos) << replies;
  ASSERT_NE(fast, std::string::npos) << replies;
  ASSERT_NE(missing, std::string::npos) << replies;
  EXPECT_LT(slow, fast);
  EXPECT_LT(fast, missing);
}

// A client done sending (as `printf ... | nc` is) still gets its reply; a
// held request whose client did the same is taken for abandoned.
TEST(HttpServer, HalfClosedClientGetsItsReplyButHoldsNothing) {
  Parked parked;
  InProcess s(SmallOptions());
  s.server().Handle("/slow", [](const http::Request&, http::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.SetContent("slow\n", "text/plain");
  });
  s.server().HandleAsync("/hold", parked.Handler());
  s.Start();
  int fd = Connect(s.port());
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ::shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;

  fd = Connect(s.port());
  ASSERT_TRUE(SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parked.WaitParked());
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(parked.WaitDone());
  ::close(fd);
}

// A client that waits for "100 Continue" before its body gets it, and then
// the reply; nothing more.
TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  InProcess s(SmallOptions());
  s.server().Handle("/echo", [](const http::Request& req, http::Response& res) {
    res.SetContent(req.body, "text/plain");
  });
  s.Start();
  int fd = Connect(s.port());
  ASSERT_TRUE(SendAll(fd,
                      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Length: 5\r\nConnection: close\r\n\r\n"));
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no 100 Continue";
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd, "hello"));
  std::string reply = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 5), "hello") << reply;
}

TEST(HttpServer, RefusalsBeforeTheBody) {
  InProcess s(SmallOptions());
  GuardAPI(s.server(), "t0ken");
  s.server().Handle("/api/x",
                    [](const http::Request&, http::Response& res) { http::MethodNotAllowed(res); },
                    {"GET", "POST"});
  s.Start();
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    bool closes;
  };
  const std::string auth = "Authorization: Bearer t0ken\r\n";
  const std::vector<Case> cases = {
      {"no token, body never sent", "POST /api/x HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", true},
      // A stranger gets one request per connection.
      {"lower-case method, no token", "get /api/x HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized",
       true},
      {"declared body over the limit",
       "POST /api/x HTTP/1.1\r\n" + auth + "Content-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", true},
      // The target is answered 414 whether it passes the line limit or the
      // whole head's; an over-long header field or head is 431.
      {"target over the line limit", "GET /api/" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", true},
      {"target over the head limit", "GET /api/" + std::string(70000, 'x') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", true},
      {"header field over the line limit",
       "GET /api/x HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"head over the limit", "GET /api/x HTTP/1.1\r\n" + std::string(70000, 'X') + ": a\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"405 names the route's methods", "PUT /api/x HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
  };
  for (const auto& c : cases) {
    int fd = Connect(s.port());
    ASSERT_TRUE(SendAll(fd, c.request)) << c.name;
    std::string reply = ReadAll(fd, std::chrono::milliseconds(1000));
    ::close(fd);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.name;
    EXPECT_EQ(reply.find("Connection: close\r\n") != std::string::npos, c.closes) << c.name;
    if (c.status_line.find("405") != std::string::npos) {
      EXPECT_NE(reply.find("Allow: GET, POST\r\n"), std::string::npos) << reply;
    }
  }
}

TEST(HttpServer, UnixSocketServesAndIsReplacedWhenStaleAndRemovedAtStop) {
  TempDir dir;
  const std::string path = dir / "api.sock";
  {
    // A socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  InProcess s(SmallOptions());
  s.server().Handle("/health", Health);
  ASSERT_TRUE(s.server().BindUnix(path).ok());
  s.Start();
  EXPECT_EQ(testutil::FileMode(path), 0600);
  auto res = testutil::HttpClient::Unix(path).Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  http::Server second;
  Status live = second.BindUnix(path);
  EXPECT_FALSE(live.ok()) << "a live socket must not be taken over";

  s.Stop();
  EXPECT_EQ(testutil::FileMode(path), -1) << "left behind at stop";
}

// ---- slots the owner always gets ----------------------------------------------

http::Server::Options SlotOptions() {
  http::Server::Options opt = SmallOptions();
  opt.max_connections = 6;
  opt.reserved_unix = 2;  // TCP gets 4
  opt.head_timeout = std::chrono::seconds(5);
  opt.stranger_timeout = std::chrono::milliseconds(600);
  return opt;
}

void OK(const http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, json::Value{{"ok", true}});
}

const std::string kOwnerRequest =
    "GET /api/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer owner-token\r\n\r\n";

// Reads one reply's head and body (Content-Length) from a kept-alive fd.
std::string ReadReply(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 2000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t head = out.find("\r\n\r\n");
    size_t len = out.find("Content-Length: ");
    if (head != std::string::npos && len != std::string::npos &&
        out.size() >= head + 4 + std::stoul(out.substr(len + 16))) {
      break;
    }
  }
  return out;
}

TEST(HttpServer, StrangersFillingTCPLeaveTheUnixSocketItsSlots) {
  TempDir dir;
  const std::string sock = dir / "api.sock";
  http::Server::Options opt = SlotOptions();
  opt.stranger_timeout = std::chrono::seconds(5);  // they stay for the whole test
  InProcess s(opt);
  GuardAPI(s.server(), "owner-token");
  s.server().Handle("/health", Health);
  s.server().Handle("/api/x", OK);
  ASSERT_TRUE(s.server().BindUnix(sock).ok());
  s.Start();
  // Tokenless /health keep-alives, as many as TCP takes.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect(s.port()));
    ASSERT_TRUE(SendAll(held.back(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ReadReply(held.back()).rfind("HTTP/1.1 200", 0), 0u);
  }
  int excess = Connect(s.port());
  EXPECT_TRUE(ClosedWithin(excess, std::chrono::milliseconds(300))) << "TCP is full";
  ::close(excess);
  // The owner's socket still answers.
  for (int i = 0; i < 2; ++i) {
    auto res =
        testutil::HttpClient::Unix(sock).Get("/api/x", {{"Authorization", "Bearer owner-token"}});
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  for (int fd : held) ::close(fd);
}

TEST(HttpServer, StrangersGetOneRequestShortDeadlinesAndAFewConnectionsPerPeer) {
  http::Server::Options opt = SlotOptions();
  opt.max_connections = 100;
  opt.max_strangers_per_peer = 3;
  InProcess s(opt);
  GuardAPI(s.server(), "owner-token");
  s.server().Handle("/health", Health);
  s.server().Handle("/api/x", OK);
  s.server().Handle("/open", OK);
  s.Start();

  // A peer's fourth connection without the token is closed at accept.
  std::vector<int> strangers;
  for (int i = 0; i < 3; ++i) strangers.push_back(Connect(s.port()));
  int fourth = Connect(s.port());
  EXPECT_TRUE(ClosedWithin(fourth, std::chrono::milliseconds(300)));
  ::close(fourth);

  // One shows the token: it is no stranger any more, stays open past the
  // strangers' deadline, and frees its place for another connection.
  ASSERT_TRUE(SendAll(strangers[0], kOwnerRequest));
  std::string reply = ReadReply(strangers[0]);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  int another = Connect(s.port());
  EXPECT_FALSE(ClosedWithin(another, std::chrono::milliseconds(200)));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_TRUE(SendAll(strangers[0], kOwnerRequest));
  EXPECT_EQ(ReadReply(strangers[0]).rfind("HTTP/1.1 200", 0), 0u) << "closed like a stranger";
  // The silent strangers were closed at their shorter deadline.
  EXPECT_TRUE(ClosedWithin(strangers[1], std::chrono::milliseconds(100)));
  EXPECT_TRUE(ClosedWithin(another, std::chrono::milliseconds(100)));
  for (int fd : strangers) ::close(fd);
  ::close(another);

  // A stranger's request other than /health closes its connection.
  int once = Connect(s.port());
  ASSERT_TRUE(SendAll(once, "GET /open HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answered = ReadAll(once, std::chrono::milliseconds(500));
  EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
  EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
  ::close(once);
}

TEST(HttpServer, HeadsInTheMakingShareABoundedBudget) {
  http::Server::Options opt = SlotOptions();
  opt.max_connections = 100;
  opt.max_buffered_head_bytes = 6000;
  InProcess s(opt);
  GuardAPI(s.server(), "owner-token");
  s.server().Handle("/health", Health);
  s.Start();
  const std::string part = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(3500, 'a');
  int first = Connect(s.port());
  ASSERT_TRUE(SendAll(first, part));
  int second = Connect(s.port());
  ASSERT_TRUE(SendAll(second, part));
  // Whichever the server read last passed the budget: it gets 503 and is
  // closed; the other one's head completes as usual.
  std::string a = ReadAll(first, std::chrono::milliseconds(500));
  std::string b = ReadAll(second, std::chrono::milliseconds(500));
  ASSERT_NE(a.empty(), b.empty()) << "one refusal: " << a << "|" << b;
  std::string refused = a.empty() ? b : a;
  int kept = a.empty() ? first : second;
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  ASSERT_TRUE(SendAll(kept, "\r\n\r\n"));
  EXPECT_EQ(ReadReply(kept).rfind("HTTP/1.1 200", 0), 0u);
  ::close(first);
  ::close(second);
  // And their bytes were given back.
  int third = Connect(s.port());
  ASSERT_TRUE(SendAll(third, part + "\r\n\r\n"));
  EXPECT_EQ(ReadReply(third).rfind("HTTP/1.1 200", 0), 0u);
  ::close(third);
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

// The numbers a scraper gets: the token's holder only, Prometheus' text
// format, Corvane's prefix, and no label naming a job or a user.
TEST(Metrics, WhatAScraperSees) {
  TempDir home, bin;
  testutil::WriteExecutable(bin / "sbatch", "#!/bin/sh\necho 'Submitted batch job 7'\n");
  ServerProcess::Options opt;
  opt.home = home.path();
  opt.path_env = bin.path() + ":/usr/bin:/bin";
  std::string why;
  auto s = ServerProcess::Start(opt, &why);
  ASSERT_NE(s, nullptr) << why;
  auto c = s->Client();
  ASSERT_EQ(c->Post("/api/spin", s->Auth(), R"({"num_nodes":2})", "application/json")->status, 200);
  ASSERT_EQ(c->Post("/api/spin", s->Auth(), R"({"num_nodes":2})", "application/json")->status, 409);
  ASSERT_EQ(c->Get("/health")->status, 200);
  // Without the job's credential: refused, and counted so.
  ASSERT_EQ(
      c->Post("/api/flower/client", s->Auth(), R"({"ip":"127.0.0.1"})", "application/json")->status,
      403);
  EXPECT_EQ(c->Get("/metrics")->status, 401);
  EXPECT_EQ(c->Get("/api/spin")->status, 401);
  auto res = c->Get("/metrics", s->Auth());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = res->body;
  for (const char* line : {
           "corvane_stacks{state=\"pending\"} 1\n",
           "corvane_stacks{state=\"running\"} 0\n",
           "corvane_http_requests_total{route=\"/api/spin\",code=\"200\"} 1\n",
           "corvane_http_requests_total{route=\"/api/spin\",code=\"409\"} 1\n",
           // Refused for want of the token, before any handler ran.
           "corvane_http_requests_total{route=\"/api/spin\",code=\"401\"} 1\n",
           "corvane_http_requests_total{route=\"/metrics\",code=\"401\"} 1\n",
           // Its readiness was polled on /health too.
           "corvane_http_requests_total{route=\"/health\",code=\"200\"} ",
           "corvane_slurm_command_duration_seconds_count{command=\"sbatch\"} 1\n",
           "corvane_slurm_command_duration_seconds_bucket{command=\"sbatch\",le=\"+Inf\"} 1\n",
           "corvane_held_long_polls 0\n",
           "corvane_registrations_total{role=\"client\",result=\"refused\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const std::regex sample(
      R"(corvane_[a-z_]+(\{[a-z_]+="[^"\n]*"(,[a-z_]+="[^"\n]*")*\})? [0-9.e+-]+)");
  const std::regex comment(R"(# (HELP|TYPE) corvane_[a-z_]+ .+)");
  for (const std::string& line : testutil::SplitLines(text)) {
    EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << line;
    for (const char* label : {"job", "job_id=", "user="}) {
      EXPECT_EQ(line.find(std::string("{") + label), std::string::npos) << line;
    }
    if (line.rfind("# TYPE", 0) == 0 && line.ends_with(" counter")) {
      EXPECT_NE(line.find("_total "), std::string::npos) << line;
    }
  }
}

// Debug output shows commands and requests, never the token: not the right
// one, nor a wrong one that shares most of it.
TEST(ApiToken, NeverInTheLogEvenWhenDebugging) {
  TempDir home, bin;
  testutil::WriteExecutable(bin / "sbatch", "#!/bin/sh\necho 'Submitted batch job 7'\n");
  testutil::WriteExecutable(bin / "scontrol", "#!/bin/sh\necho 'JobId=7 JobState=RUNNING'\n");
  // Its own scancel: the real one would ask whatever cluster this machine has.
  testutil::WriteExecutable(bin / "scancel", "#!/bin/sh\nexit 0\n");
  ServerProcess::Options opt;
  opt.home = home.path();
  opt.path_env = bin.path() + ":/usr/bin:/bin";
  opt.extra_env = {{"CORVANE_DEBUG", "1"}};
  std::string why;
  auto s = ServerProcess::Start(opt, &why);
  ASSERT_NE(s, nullptr) << why;
  const std::string token = s->token();
  auto c = s->Client();
  const http::Headers near = {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}};
  EXPECT_EQ(c->Get("/api/spin", near)->status, 401);
  EXPECT_EQ(c->Post("/api/spin", s->Auth(), R"({"num_nodes":1})", "application/json")->status, 200);
  EXPECT_EQ(c->Get("/api/spin", s->Auth())->status, 200);
  EXPECT_EQ(c->Get("/api/monitoring", s->Auth())->status, 200);
  EXPECT_EQ(c->Delete("/api/spin", s->Auth())->status, 200);
  s->Stop();
  const std::string log = s->Stdout() + s->Stderr();
  EXPECT_NE(log.find("\xF0\x9F\x94\x8D"), std::string::npos) << "no debug line at all:\n" << log;
  EXPECT_EQ(log.find(token.substr(0, 16)), std::string::npos) << log;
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
    testutil::WriteTestFile(home / ".corvane/config/api_token", "  " + kFileToken + " \t\nsecond\n",
                            0600);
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
    std::string err;  // "" : accepted; {path} is the token file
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
    testutil::RunResult r =
        testutil::RunCorvane({"start", "--host", "127.0.0.1", "--port", port}, opt);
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
