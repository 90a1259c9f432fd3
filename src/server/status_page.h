#pragma once

// The status page a browser gets at the control server's root.

#include "util/http/server.h"

namespace corvane::server {

// The page's script, apart from its markup: plain JavaScript that draws a
// card per stack from the JSON API. Every value from the server goes in as
// text, never as markup.
extern const char* const kStatusPageScript;

// GET /: the page, static and free of data, so it needs no token.
void HandleStatusPage(const http::Request& req, http::Response& res);

}  // namespace corvane::server
