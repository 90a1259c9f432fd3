#pragma once

// Secrets kept in files of their own: one line of URL-safe characters, the
// file 0600 in a directory only its owner may enter.

#include <cstddef>
#include <string>

#include "util/result.h"

namespace corvane {

// `bytes` random bytes from the kernel, as lower-case hex.
Result<std::string> RandomHex(size_t bytes);

// The secret in `path`: its first line, trimmed. An empty one is an error
// that names the file; a missing file fails with errno ENOENT.
Result<std::string> ReadSecretFile(const std::string& path);

// As ReadSecretFile, but when the file does not exist creates it (O_EXCL,
// 0600) with RandomHex(bytes) and a line break; an existing one is made
// 0600 again. Either way its directory is made 0700. Another process that
// wins the race to create it wins: its secret is read.
Result<std::string> EnsureSecretFile(const std::string& path, size_t bytes = 32);

// A bcrypt hash ("$2b$NN$...") of `secret` with a fresh random salt, made by
// the C library's crypt. `cost` is bcrypt's log2 rounds, 4 to 31.
Result<std::string> BcryptHash(const std::string& secret, int cost);

}  // namespace corvane
