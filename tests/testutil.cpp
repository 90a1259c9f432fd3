/*
 * Support code for tests that drive the corvane binary from outside: scratch directories,
 * environment changes undone by destructors, output capture, child processes, a small HTTP client
 * and stub programs for a test home. RunCorvane runs one command to its end and collects its
 * output, while ServerProcess::Start leaves a server running and returns once /health answers 200.
 * Both go through SpawnCorvane, which builds the child's environment and wires its descriptors.
 * HttpClient's verbs have Head turn the request into text and meet in Exchange, which opens a
 * fresh connection per request and yields an empty optional when no complete reply arrives.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "flower/stack_tls.h"
#include "home/paths.h"

extern char** environ;

namespace corvane::testutil {

// Only the exact value "true" counts, so CI=1 gives false.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}
namespace fs = std::filesystem;

const char* CorvaneBinary() { return CORVANE_BINARY; }

// ---- files and environment -------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X's in place, which is why
  // the template is a mutable string and becomes the final path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Uses the error_code overloads throughout, since an exception leaving a destructor would end the
// test process.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only or odd entries; give the owner access back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The mode changes before the iterator advances, because advancing is what opens this
    // directory. Symlinks are left out because chmod follows them and could change a directory
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

// A value of nullopt removes the variable for the scope. Scopes on the same name must end in
// reverse order, as each one restores what it saw on entry.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because the pointer from getenv may not survive the setenv below.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  // The C library caches the time zone, so a changed TZ is only sure to take effect after tzset.
  if (name_ == "TZ") ::tzset();
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  if (name_ == "TZ") ::tzset();
}

void WriteTestFile(const std::string& path, std::string_view content, mode_t mode) {
  // Missing parent directories are created, so callers can name deep paths in an empty home.
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope closes the stream, and so flushes it, before the mode is set. The chmod then
    // gives the exact mode, whatever the umask was or the mode of a file already there.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

void WriteExecutable(const std::string& path, std::string_view content) {
  WriteTestFile(path, content, 0755);
}

void WriteShellScript(const std::string& path, std::string_view body) {
  WriteExecutable(path, "#!/bin/sh\n" + std::string(body));
}

// A file that cannot be opened reads as an empty string, so callers cannot tell missing from
// empty.
std::string ReadTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Follows symlinks and returns -1 if stat fails. The mask drops the file type but keeps setuid,
// setgid and sticky: 0100644 becomes 0644.
int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", "",
// "b", and so does the same text without its last newline.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The umask can only be read through this call by setting it, so it is zero for a moment and then
// put back. The setting is shared by the whole process.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

CapturedOutput::CapturedOutput() {
  // Text already buffered must go to the real stdout and stderr; otherwise it would be flushed
  // later into the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
}

CapturedOutput::~CapturedOutput() { Finish(); }

// Ends the capture once; later calls return early, so the saved descriptors are not closed twice.
// Stdout, Stderr and the destructor all come through here, so asking for either text stops the
// capture of both.
void CapturedOutput::Finish() {
  if (done_) return;
  done_ = true;
  // Flush while descriptors 1 and 2 still point at the files, or the tail of the captured text
  // would land on the real output.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
  out_ = ReadTestFile(dir_ / "out");
  err_ = ReadTestFile(dir_ / "err");
}

std::string CapturedOutput::Stdout() {
  Finish();
  return out_;
}

std::string CapturedOutput::Stderr() {
  Finish();
  return err_;
}

// ---- child processes ---------------------------------------------------------

namespace {

// Copies the current environment without the overridden names, then adds the overrides that have a
// value. An override of nullopt therefore removes the variable, and no overridden name appears
// twice.
std::vector<std::string> ChildEnvironment(const EnvOverrides& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (overrides.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Starts the corvane binary; fd 1 and 2 as given (-1: /dev/null). The child
// is killed when the test process dies, so no server outlives a crashed run.
pid_t SpawnCorvane(const std::vector<std::string>& args, const EnvOverrides& overrides, int out_fd,
                   int err_fd) {
  // The strings and pointer arrays are built before fork, because allocating memory in the child
  // is not async-signal-safe. The pointers refer into args and env, which must stay unchanged
  // until execve.
  std::vector<std::string> env = ChildEnvironment(overrides);
  std::vector<char*> argv{const_cast<char*>(CorvaneBinary())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the death signal would never come. A changed parent pid
    // reveals that case, and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_out, 1);
    ::dup2(err_fd >= 0 ? err_fd : null_out, 2);
    // A blocked signal mask survives execve, so the child clears it to keep the test's mask out of
    // the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(CorvaneBinary(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Gives the exit code after a normal exit and -1 when a signal ended the child, as after a timeout
// kill.
int DecodeWaitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Reads both pipes together, so a child that fills one of them cannot block while the parent waits
// on the other. With merge_stderr both streams go to the stdout pipe and r.err stays empty.
RunResult RunCorvane(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The parent closes its write ends right after this call. While it held them, read would never
  // report end of file and the loop would run to the deadline.
  pid_t pid = SpawnCorvane(args, options.env, out_pipe[1],
                           options.merge_stderr ? out_pipe[1] : err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out afresh on each pass, so steady output cannot extend the
    // deadline. The killed child is still reaped below, which makes exit_code -1.
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the other pipe can go on alone. The
        // loop ends when both have closed.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = DecodeWaitStatus(status);
  return r;
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
// closed before returning, so the port is not reserved for the caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// ---- an HTTP client ------------------------------------------------------------

std::string HttpReply::get_header_value(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

HttpClient::HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}

// The empty host and port 0 are not used: a non-empty unix_path_ makes Exchange take the Unix
// socket branch.
HttpClient HttpClient::Unix(std::string socket_path) {
  HttpClient c("", 0);
  c.unix_path_ = std::move(socket_path);
  return c;
}

namespace {
// Combines both parts and drops what is below a millisecond: 1 s and 500000 us give 1500 ms, while
// 999 us alone gives 0.
std::chrono::milliseconds Millis(int seconds, int usec) {
  return std::chrono::milliseconds(seconds * 1000 + usec / 1000);
}
}  // namespace

void HttpClient::set_connection_timeout(int s, int us) { connect_timeout_ = Millis(s, us); }
void HttpClient::set_read_timeout(int s, int us) { read_timeout_ = Millis(s, us); }
void HttpClient::set_write_timeout(int s, int us) { write_timeout_ = Millis(s, us); }

HttpResult HttpClient::Get(const std::string& path, const http::Headers& headers) const {
  return Send("GET", path, headers);
}
HttpResult HttpClient::Delete(const std::string& path, const http::Headers& headers) const {
  return Send("DELETE", path, headers);
}
HttpResult HttpClient::Post(const std::string& path, const http::Headers& headers,
                            const std::string& body, const std::string& content_type) const {
  http::Headers h = headers;
  h.emplace("Content-Type", content_type);
  // Set even for an empty body, where Send would add no length by itself.
  h.emplace("Content-Length", std::to_string(body.size()));
  return Send("POST", path, h, body);
}
HttpResult HttpClient::Put(const std::string& path, const http::Headers& headers,
                           const std::string& body, const std::string& content_type) const {
  http::Headers h = headers;
  h.emplace("Content-Type", content_type);
  h.emplace("Content-Length", std::to_string(body.size()));
  return Send("PUT", path, h, body);
}

namespace {
std::string Head(const std::string& method, const std::string& path, const http::Headers& headers) {
  // "Connection: close" fits the one request per connection in Exchange. Names and values are
  // written as given, so callers must pass valid header text.
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}
}  // namespace

HttpResult HttpClient::Send(const std::string& method, const std::string& path,
                            const http::Headers& headers, const std::string& body) const {
  http::Headers h = headers;
  // Adds the length only where the caller set none, which keeps the one from Post or Put and lets
  // a test send its own value.
  if (!body.empty() && h.find("Content-Length") == h.end()) {
    h.emplace("Content-Length", std::to_string(body.size()));
  }
  return Exchange(Head(method, path, h), body, nullptr);
}

// Calls next for each piece of the body. It fills the string and returns whether more will follow;
// text filled in on the last call is still sent.
HttpResult HttpClient::PostChunked(const std::string& path, const http::Headers& headers,
                                   const std::function<bool(std::string*)>& next) const {
  http::Headers h = headers;
  h.emplace("Transfer-Encoding", "chunked");
  h.emplace("Content-Type", "application/json");
  return Exchange(Head("POST", path, h), "", &next);
}

// Connects, sends the head and then either the body or the chunks, and parses one reply. The write
// and read timeouts apply to each wait, not to the whole exchange.
HttpResult HttpClient::Exchange(const std::string& head, const std::string& body,
                                const std::function<bool(std::string*)>* chunks) const {
  int fd = -1;
  if (!unix_path_.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, so only the source address is fixed and the kernel picks the port.
    if (!source_.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return std::nullopt;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A non-blocking connect normally reports EINPROGRESS. Writability only says that the
      // attempt has ended, so SO_ERROR is read to learn whether it succeeded.
      if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(connect_timeout_.count())) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return std::nullopt;
      }
    }
  }
  auto send_all = [&](std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(write_timeout_.count())) != 1) return false;
      // send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
      // closed peer into an error return instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  bool sent = send_all(head) && send_all(body);
  if (sent && chunks != nullptr) {
    std::string chunk;
    for (bool more = true; more && sent;) {
      chunk.clear();
      more = (*chunks)(&chunk);
      // The size is in hex, so 26 bytes are announced as "1a". An empty piece is skipped because a
      // chunk of size zero would end the body early.
      if (!chunk.empty()) sent = send_all(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
    }
    if (sent) sent = send_all("0\r\n\r\n");
  }
  // Read the reply even when sending failed: the server may refuse early.
  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default body limit, so large replies are not rejected.
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length but carries no body; without this the parser would wait
  // for one.
  parser.skip(head.rfind("HEAD ", 0) == 0);
  std::string buf;
  char tmp[16384];
  boost::system::error_code ec;
  while (!parser.is_done()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(read_timeout_.count())) != 1) break;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // A reply with neither a length nor chunks ends when the connection closes, and put_eof
      // completes it. One cut short of its announced length stays incomplete and gives nullopt
      // below.
      if (parser.got_some()) parser.put_eof(ec);
      break;
    }
    buf.append(tmp, static_cast<size_t>(n));
    while (!buf.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(buf), ec);
      // The parser may use only part of the buffer. Leftover bytes stay in front of the next read,
      // so a header line split between two reads is joined again.
      buf.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        ::close(fd);
        return std::nullopt;
      }
    }
  }
  ::close(fd);
  if (!parser.is_done()) return std::nullopt;
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    reply.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  }
  reply.body = std::move(parser.get().body());
  return reply;
}

// ---- a running `corvane start` ------------------------------------------------

std::unique_ptr<ServerProcess> ServerProcess::Start(const Options& options, std::string* why) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->home_ = options.home;
  s->dir_ = std::make_unique<TempDir>();
  fs::create_directories(*s->dir_ / "emptybin");

  EnvOverrides env = options.extra_env;
  // Set after extra_env is copied, so these three win over it. Without a path_env the server gets
  // an empty directory as PATH, and without a token the variable is removed from its environment.
  env["HOME"] = options.home;
  env["PATH"] = options.path_env.empty() ? *s->dir_ / "emptybin" : options.path_env;
  env["CORVANE_API_TOKEN"] = options.token;

  // The port may be taken between FreePort and the child's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = FreePort();
    // Truncated on each attempt, so the search for "already in use" below sees only this attempt's
    // output.
    int out = ::open((*s->dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((*s->dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Plain HTTP: these suites speak raw HTTP to the server; TLS has its own.
    s->pid_ = SpawnCorvane(
        {"start", "--host", "127.0.0.1", "--port", std::to_string(s->port_), "--insecure-http"},
        env, out, err);
    ::close(out);
    ::close(err);

    // Generous: sanitizer builds start slowly on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        exited = true;
        // waitpid has already reaped the child, so the pid is forgotten; Stop could otherwise
        // signal an unrelated process that got the same number.
        s->pid_ = -1;
        break;
      }
      HttpClient c("127.0.0.1", s->port_);
      c.set_connection_timeout(1, 0);
      c.set_read_timeout(5, 0);
      if (auto res = c.Get("/health"); res && res->status == 200) {
        if (options.token) {
          s->token_ = *options.token;
        } else {
          std::string text = ReadTestFile(options.home + "/.corvane/config/api_token");
          // Takes the first line and trims it: " abc \r\n" is cut to " abc \r", then b is 1 and e
          // is 3, which gives "abc". A blank line gives an empty token.
          text = text.substr(0, text.find('\n'));
          size_t b = text.find_first_not_of(" \t\r"), e = text.find_last_not_of(" \t\r");
          s->token_ = b == std::string::npos ? "" : text.substr(b, e - b + 1);
        }
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      *why = "server did not answer /health in time; stderr: " + s->Stderr();
      return nullptr;
    }
    // Only a port clash is worth another attempt with a new port. Any other early exit is reported
    // at once.
    if (s->Stderr().find("already in use") == std::string::npos) break;
  }
  *why = "server exited early; stdout: " + s->Stdout() + " stderr: " + s->Stderr();
  return nullptr;
}

ServerProcess::~ServerProcess() { Stop(); }

// Kills without a clean shutdown and waits until the child is reaped. It can be called repeatedly,
// since pid_ becomes -1; the guard matters because kill with -1 would signal every process it may
// reach.
void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::unique_ptr<HttpClient> ServerProcess::Client() const {
  auto c = std::make_unique<HttpClient>("127.0.0.1", port_);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(60, 0);
  c->set_write_timeout(60, 0);
  return c;
}

http::Headers ServerProcess::Auth() const { return {{"Authorization", "Bearer " + token_}}; }

std::string ServerProcess::Stdout() const { return ReadTestFile(*dir_ / "stdout"); }
std::string ServerProcess::Stderr() const { return ReadTestFile(*dir_ / "stderr"); }

// Writes a scontrol script that answers "show job" and "show node". Every job is RUNNING on
// n[0-9], however many addresses are given, and address i is reported as node n<i>. The addresses
// sit inside single quotes in the script, so they must not contain one.
void InstallStandInJobNodes(const std::string& binDir, const std::vector<std::string>& nodeAddrs) {
  std::string nodes;
  for (size_t i = 0; i < nodeAddrs.size(); ++i) {
    nodes +=
        fmt::format("    echo 'NodeName=n{0} NodeAddr={1} NodeHostName=n{0} State=ALLOCATED'\n", i,
                    nodeAddrs[i]);
  }
  WriteExecutable(binDir + "/scontrol",
                  "#!/bin/bash\n"
                  "case \"$1 $2\" in\n"
                  "  'show job')\n"
                  "    echo \"JobId=${4:-$3} JobState=RUNNING Reason=None NodeList=n[0-9]\" ;;\n"
                  "  'show node')\n" +
                      nodes +
                      "    ;;\n"
                      "  *) exit 1 ;;\n"
                      "esac\n");
}

// The stub accepts only "reload" and fails for other commands. A Caddyfile that already exists is
// kept.
void InstallStandInProxy(const std::string& home) {
  WriteExecutable(home + "/.corvane/bin/caddy",
                  "#!/bin/bash\n[ \"$1\" = reload ] && exit 0\nexit 1\n");
  const std::string caddyfile = home + "/.corvane/config/Caddyfile";
  if (::access(caddyfile.c_str(), F_OK) != 0) WriteTestFile(caddyfile, "", 0600);
}

void WriteStandInStackCA(const std::string& home, const std::string& jobID) {
  WriteTestFile(flower::StackTLSFiles(home::StackTLSDirPath(home, jobID)).caFile, "stand-in CA\n",
                0600);
}

// Returns the first line of the credential file of the first matching stack. A missing or
// malformed state file gives "", because parsing is told not to throw and then yields a value that
// is not an object.
std::string JobCredential(const std::string& home, const std::string& stack) {
  // The state file names each live stack's credential file.
  auto state =
      nlohmann::json::parse(ReadTestFile(home + "/.corvane/data/stack.json"), nullptr, false);
  if (!state.is_object() || !state.contains("stacks")) return "";
  for (const auto& rec : state["stacks"]) {
    if (rec.value("name", "") != stack || !rec.contains("job_credential_file")) continue;
    std::string text = ReadTestFile(rec["job_credential_file"].get<std::string>());
    return text.substr(0, text.find('\n'));
  }
  return "";
}

// If no credential is found, the header is still added with an empty value.
http::Headers WithJobCredential(const std::string& home, http::Headers headers) {
  headers.emplace("X-Corvane-Job-Credential", JobCredential(home));
  return headers;
}

}  // namespace corvane::testutil
