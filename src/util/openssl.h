#pragma once

// The `openssl` command line, for making keys and certificates.

#include <string>
#include <vector>

#include "util/result.h"

namespace corvane {

// Runs `openssl` (the CLI at that path) with `args` in `dir`, at most 60 s.
// A failure names the subcommand and carries what openssl printed.
Status RunOpenSSL(const std::string& openssl, const std::vector<std::string>& args,
                  const std::string& dir);

}  // namespace corvane
