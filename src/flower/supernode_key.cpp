/*
 * Runs ssh-keygen to make a new key pair and returns the paths of its two files. Old files go
 * first, the tool then runs under a 30-second limit, and the private file's mode is set last. A
 * failed run or chmod gives an error instead of the paths.
 */
#include "flower/supernode_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/process.h"
#include "util/strings.h"

namespace corvane::flower {

Result<SuperNodeKey> MakeSuperNodeKey(const std::string& path, const std::string& sshKeygen) {
  SuperNodeKey key{path, path + ".pub"};
  // ssh-keygen asks before overwriting; a key left by an earlier attempt is
  // not reused, since it may already be registered.
  for (const std::string& f : {key.privateFile, key.publicFile}) ::unlink(f.c_str());
  process::Options options;
  options.timeout = std::chrono::seconds(30);
  process::Completed done;
  if (Status st = process::Run(sshKeygen,
                               {"-q", "-t", "ecdsa", "-b", "384", "-N", "", "-C",
                                "corvane-supernode", "-f", key.privateFile},
                               options, &done);
      !st.ok()) {
    // The tool's own output follows the status message only when it isn't blank, so the error
    // doesn't end in a dangling colon.
    return Error(fmt::format("ssh-keygen: {}{}{}", st.message(),
                             TrimSpace(done.output).empty() ? "" : ": ", TrimSpace(done.output)));
  }
  // A failure here leaves both new files on disk; the next call with the same path unlinks them
  // before it makes others.
  if (::chmod(key.privateFile.c_str(), 0600) != 0) {
    return Error(fmt::format("chmod {}: {}", key.privateFile, strerror(errno)), errno);
  }
  return key;
}

}  // namespace corvane::flower
