/*
 * Starts child processes with posix_spawn and, for the blocking call, collects their output and
 * exit state. Run, Spawn and SpawnPiped differ in the descriptors they prepare; each then hands
 * over to StartChild, which resolves the program through LookPath, builds the environment with
 * MergeEnvironment and wires up the standard streams. Run drains a pipe until end of file and only
 * then reaps the child in WaitChild, with one deadline covering both stages. Spawn and SpawnPiped
 * return a process ID that their caller has to reap.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace corvane::process {
namespace {

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Owns one descriptor and closes it on scope exit, so the early returns in Run and SpawnPiped leak
// nothing; -1 means it owns none, and release() hands the descriptor to the caller unclosed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Gives the C library's description in lower case, so SIGKILL becomes "killed"; a number with no
// known name becomes, for example, "signal 99".
std::string SignalName(int sig) {
  const char* name = sigabbrev_np(sig);
  if (name == nullptr) return fmt::format("signal {}", sig);
  std::string desc = sigdescr_np(sig) ? sigdescr_np(sig) : name;
  for (auto& c : desc) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return desc;
}

// Descriptors of the caller's that become the child's standard streams;
// -1 leaves a stream to the options.
struct ChildFds {
  int in = -1;
  int err = -1;
};

// Starts the child. `out_fd` receives stdout (and stderr when combined); -1
// means /dev/null. `fds` may give stdin and stderr instead.
Result<pid_t> StartChild(const std::string& program, const std::vector<std::string>& args,
                         const Options& options, int out_fd, ChildFds fds = {}) {
  auto path = LookPath(program);
  if (!path.ok()) return path.error();

  SpawnSetup setup;
  const std::string& in = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
  const int in_fd = fds.in >= 0 ? fds.in : options.stdin_fd;
  // dup2 leaves close-on-exec off on the copy, so descriptors opened with O_CLOEXEC still reach
  // the child as 0, 1 and 2.
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions_, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, 0, in.c_str(), O_RDONLY, 0);
  }
  if (fds.err >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions_, fds.err, 2);
  } else if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions_, out_fd, 1);
    if (options.output == Output::kCombined || options.output == Output::kToFd) {
      posix_spawn_file_actions_adddup2(&setup.actions_, out_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
    }
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  // Sockets accepted by the HTTP server are not close-on-exec; a child must
  // never hold a client connection open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  // File actions run in the order they were added, so a relative stdin_path has already been
  // opened from the caller's directory by the time the child changes to cwd.
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions_, options.cwd.c_str());
  }

  // The server ignores SIGPIPE and request threads may block signals; a child
  // starts with the defaults.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&setup.attr_, &empty);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // envp and argv hold bare pointers into env, args and path, so these must stay unchanged until
  // posix_spawn returns.
  std::vector<std::string> env = MergeEnvironment(options.extra_env);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.value().c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.value().c_str(), &setup.actions_, &setup.attr_, argv.data(),
                       envp.data());
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return Error::FromErrno(fmt::format("fork/exec {}", path.value()), rc);
  return pid;
}

using Clock = std::chrono::steady_clock;

Error TimedOut(std::chrono::milliseconds limit) {
  return Error(fmt::format("timed out after {} ms", limit.count()));
}

// Kills a child that ran past its deadline and reaps it.
void KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Waiting after SIGKILL removes the zombie; a signal caught by this thread only restarts the
  // wait.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the child and turns its wait status into a Status. Without a deadline waitpid blocks; with
// one it is polled every 5 ms, since waitpid has no timeout of its own. exit_code is set only on a
// normal exit, so a child killed by a signal leaves the -1 from Completed.
Status WaitChild(pid_t pid, Completed* out, std::optional<Clock::time_point> deadline,
                 std::chrono::milliseconds limit) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Error::FromErrno("wait", errno);
    // Zero comes back only under WNOHANG, while the child still runs, so deadline holds a value
    // here.
    if (r == 0) {
      if (Clock::now() >= *deadline) {
        KillChild(pid);
        return TimedOut(limit);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (WIFEXITED(status)) {
    out->exit_code = WEXITSTATUS(status);
    if (out->exit_code == 0) return Status::Ok();
    return Error(fmt::format("exit status {}", out->exit_code));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + SignalName(WTERMSIG(status)));
  return Error("child ended abnormally");
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    struct stat st;
    // A file that exists but was refused is reported as EACCES; otherwise stat's own errno, such
    // as ENOENT, says why.
    int err = ::stat(name.c_str(), &st) == 0 ? EACCES : errno;
    return Error::FromErrno(fmt::format("fork/exec {}", name), err);
  }
  const char* path_env = ::getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  // The <= lets an empty last element be seen: with "/bin:" (5 characters) the second pass starts
  // at 5 and tries "./name". An unset PATH likewise gives a single pass over the current
  // directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty element means the current directory. (Built this way because
    // GCC 12 warns with -Wrestrict, wrongly, on assigning "." to it.)
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += name;
    if (!name.empty() && executable(candidate)) return candidate;
    start = end + 1;
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name), ENOENT);
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra) {
  // An entry without '=' counts as all name, because substr then takes the whole string.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra) {
      if (name_of(x) == name_of(entry)) {
        overridden = true;
        break;
      }
    }
    if (!overridden) env.push_back(std::move(entry));
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

Status Run(const std::string& program, const std::vector<std::string>& args, const Options& options,
           Completed* out) {
  *out = Completed{};
  std::optional<Clock::time_point> deadline;
  if (options.timeout > std::chrono::milliseconds::zero()) {
    deadline = Clock::now() + options.timeout;
  }
  if (options.output == Output::kDiscard) {
    auto pid = StartChild(program, args, options, -1);
    if (!pid.ok()) return pid.error();
    return WaitChild(pid.value(), out, deadline, options.timeout);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  Fd read_end(fds[0]), write_end(fds[1]);
  auto pid = StartChild(program, args, options, write_end.get());
  write_end.reset();  // so the read below sees EOF when the child is done
  if (!pid.ok()) return pid.error();
  char buf[65536];
  for (;;) {
    if (deadline) {
      // The cast drops part of a millisecond, so 1 is added below: with 7.6 ms left poll waits 8
      // ms and does not wake just before the deadline. Less than 1 ms left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      pollfd p{read_end.get(), POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        KillChild(pid.value());
        return TimedOut(options.timeout);
      }
    }
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      out->output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and a failed read both stop the loop; the child may still be running, so
      // WaitChild goes on with the same deadline.
      break;
    }
  }
  return WaitChild(pid.value(), out, deadline, options.timeout);
}

// Any output setting but kToFd passes -1, which puts both streams on /dev/null. options.timeout is
// not applied here.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const Options& options) {
  return StartChild(program, args, options,
                    options.output == Output::kToFd ? options.output_fd : -1);
}

Result<Pipes> SpawnPiped(const std::string& program, const std::vector<std::string>& args,
                         const Options& options) {
  // Standard input is a socket, so a write to a child that has gone fails
  // with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the caller.
  int in[2], out[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Error::FromErrno("socketpair", errno);
  }
  // Each pair is wrapped at once, so a later failure closes everything opened before it.
  Fd in_child(in[0]), in_parent(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  Fd out_parent(out[0]), out_child(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  Fd err_parent(err[0]), err_child(err[1]);
  // The child reads; the caller only writes.
  ::shutdown(in_parent.get(), SHUT_RD);
  auto pid = StartChild(program, args, options, out_child.get(),
                        ChildFds{in_child.get(), err_child.get()});
  if (!pid.ok()) return pid.error();
  Pipes p;
  p.pid = pid.value();
  // Only now do the caller's ends leave their Fd owners; the child's ends are closed here on
  // return, which lets the caller see end of file once no process holds the write ends.
  p.in = in_parent.release();
  p.out = out_parent.release();
  p.err = err_parent.release();
  return p;
}

}  // namespace corvane::process
