/*
 * Answers a GET health probe with a fixed "healthy" status and the current time, consulting no
 * other state.
 */
#include "server/control_server.h"
#include "util/timestamp.h"

namespace corvane::cmd {

void handleHealth(const http::Request& req, http::Response& res) {
  if (req.method != "GET") return http::MethodNotAllowed(res);
  http::WriteJSON(res, 200,
                  json::Value{{"status", "healthy"}, {"timestamp", Timestamp::Now().RFC3339()}});
}

}  // namespace corvane::cmd
