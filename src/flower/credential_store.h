#pragma once

// Flower's credential store ($FLWR_HOME/credentials.yaml, else
// ~/.flwr/credentials.yaml): where `flwr` keeps a SuperLink's account tokens
// and from which it sends them as `Authorization: Bearer <token>`. A secret
// kept there never shows in `flwr`'s output, as one in the SuperLink's
// address does.

#include <string>

#include "util/result.h"

namespace corvane::flower {

// Stores `user` and the secret in `secretFile` (its first line) as the
// bearer token of the SuperLink at `address` ("host:port", as the
// configuration names it): base64 of "user:secret", the basic credentials
// the login proxy checks once it has named them Basic again. Written by the
// venv's own Python through Flower's own store, so its format is Flower's;
// the secret reaches that Python on its standard input, never its command
// line.
Status StoreProxyToken(const std::string& python, const std::string& address,
                       const std::string& user, const std::string& secretFile);

}  // namespace corvane::flower
