#pragma once

// Shared fixtures for the test suites: temporary directories, scoped
// environment variables, stand-in executables, running the built corvane
// binary and talking to a running `corvane start`.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http/server.h"

// Skips a test whose prerequisite (root, a tool, a cluster) is missing in a
// developer's quick loop; under CI=true the same gap fails the test instead,
// so nothing is silently left out of a CI run.
#define CORVANE_REQUIRE(cond, reason)                                                \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      if (::corvane::testutil::InCI()) FAIL() << "missing prerequisite: " << reason; \
      GTEST_SKIP() << reason;                                                        \
    }                                                                                \
  } while (0)

namespace corvane::testutil {

// CI=true is set: every prerequisite must be there.
bool InCI();

// Path of the corvane executable under test.
const char* CorvaneBinary();

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the
// old value on destruction. Re-reads TZ so time-zone changes take effect.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a file, creating parent directories, with exactly `mode`.
void WriteTestFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// A script (give it a "#!" line) with mode 0755.
void WriteExecutable(const std::string& path, std::string_view content);
// A /bin/sh script of `body`, mode 0755: the stand-ins for other programs.
void WriteShellScript(const std::string& path, std::string_view body);
// The whole file, or "" when it cannot be read.
std::string ReadTestFile(const std::string& path);
// Permission bits of `path`, or -1.
int FileMode(const std::string& path);
// Lines of `text` without their line breaks.
std::vector<std::string> SplitLines(std::string_view text);
// Whatever the process's file-creation mask is now.
mode_t CurrentUmask();

// Redirects the process's standard output and error (file descriptors 1 and
// 2) into files while alive, for code that writes with write(2).
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Stops capturing (idempotent) and returns what was written.
  std::string Stdout();
  std::string Stderr();

 private:
  void Finish();
  TempDir dir_;
  int saved_out_ = -1, saved_err_ = -1;
  bool done_ = false;
  std::string out_, err_;
};

// Environment for a child: name to value, or nullopt to remove the name.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
  EnvOverrides env;
  bool merge_stderr = false;  // stderr into the same pipe as stdout
  std::chrono::seconds timeout{60};
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when killed by a signal
  bool timed_out = false;
};

// Runs the corvane binary with `args`, stdin /dev/null, and waits for it (a
// child still running at the timeout is killed and reported).
RunResult RunCorvane(const std::vector<std::string>& args, const RunOptions& options = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A reply as a test sees it.
struct HttpReply {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string get_header_value(std::string_view name) const;
};
// No value when no reply came (connection refused, reset, timed out).
using HttpResult = std::optional<HttpReply>;

// A blocking HTTP/1.1 client for tests: one connection per request, to a
// port on 127.0.0.1 or a unix socket.
class HttpClient {
 public:
  HttpClient(std::string host, int port);
  static HttpClient Unix(std::string socket_path);
  void set_connection_timeout(int seconds, int usec = 0);
  void set_read_timeout(int seconds, int usec = 0);
  void set_write_timeout(int seconds, int usec = 0);
  // Sends from this local address (a loopback one such as "127.0.0.5" stands
  // for a cluster node); empty: the kernel's choice.
  void set_source(std::string address) { source_ = std::move(address); }

  HttpResult Get(const std::string& path, const http::Headers& headers = {}) const;
  HttpResult Delete(const std::string& path, const http::Headers& headers = {}) const;
  HttpResult Post(const std::string& path, const http::Headers& headers, const std::string& body,
                  const std::string& content_type) const;
  HttpResult Put(const std::string& path, const http::Headers& headers, const std::string& body,
                 const std::string& content_type) const;
  // `body` empty: no body and no Content-Length.
  HttpResult Send(const std::string& method, const std::string& path,
                  const http::Headers& headers = {}, const std::string& body = "") const;
  // A chunked body: `next` fills the next chunk and returns false after the last.
  HttpResult PostChunked(const std::string& path, const http::Headers& headers,
                         const std::function<bool(std::string*)>& next) const;

 private:
  HttpResult Exchange(const std::string& head, const std::string& body,
                      const std::function<bool(std::string*)>* chunks) const;
  std::string host_;
  int port_ = 0;
  std::string unix_path_;
  std::string source_;
  std::chrono::milliseconds connect_timeout_{5000}, read_timeout_{60000}, write_timeout_{60000};
};

// A `corvane start --host 127.0.0.1 --port <free>` child, ready once
// GET /health answers. Killed on destruction.
class ServerProcess {
 public:
  struct Options {
    std::string home;      // HOME of the child
    std::string path_env;  // PATH of the child; empty: an empty directory
    // CORVANE_API_TOKEN; `start` wants at least 32 characters.
    std::optional<std::string> token = std::string("test-token-0123456789abcdefghijklmn");
    EnvOverrides extra_env;
  };

  // Starts the server; on failure returns null and explains in *why.
  static std::unique_ptr<ServerProcess> Start(const Options& options, std::string* why);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // A client for the server, without keep-alive and with generous timeouts.
  std::unique_ptr<HttpClient> Client() const;
  // "Authorization: Bearer <token>".
  http::Headers Auth() const;
  // $HOME/.corvane/run/api.sock of the child.
  std::string SocketPath() const { return home_ + "/.corvane/run/api.sock"; }
  // Kills the child and waits for it; returns what it printed.
  void Stop();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::string home_;
  std::unique_ptr<TempDir> dir_;  // log files and the empty PATH directory
};

// What a node registration needs from a `corvane start` child with stand-in
// tools, the way a job's agent has it on the cluster:
// - `scontrol` in `binDir` that reports every job as RUNNING on nodes whose
//   addresses are `nodeAddrs` (loopback addresses a test sends from with
//   HttpClient::set_source);
// - a Caddy in `home` that takes every route (its reload always succeeds);
// - the current stack's credential, from the file its state file names.
void InstallStandInJobNodes(const std::string& binDir, const std::vector<std::string>& nodeAddrs);
void InstallStandInProxy(const std::string& home);
// The CA a job's server agent makes, as a placeholder file.
void WriteStandInStackCA(const std::string& home, const std::string& jobID);
std::string JobCredential(const std::string& home, const std::string& stack = "default");
// "X-Corvane-Job-Credential: <the credential>" plus `headers`.
http::Headers WithJobCredential(const std::string& home, http::Headers headers);

}  // namespace corvane::testutil
