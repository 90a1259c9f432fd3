#pragma once

// The status page a browser gets at the control server's root.

#include "util/http/server.h"

namespace corvane::server {

// GET /: the page, static and free of data, so it needs no token.
void HandleStatusPage(const http::Request& req, http::Response& res);

}  // namespace corvane::server
