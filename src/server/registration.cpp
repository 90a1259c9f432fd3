#include <chrono>

#include <fmt/format.h>

#include "server/control_server.h"
#include "proxy/caddy.h"
#include "util/timestamp.h"

namespace corvane::cmd {
namespace {

constexpr std::chrono::seconds kServerWait{300};

Result<ServerRegisterRequest> decodeServerRequest(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  return ServerRegisterRequest::FromJSON(v.value());
}

Result<ClientRegisterRequest> decodeClientRequest(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  return ClientRegisterRequest::FromJSON(v.value());
}

void errorReply(http::Response& res, int status, const std::string& text) {
  http::WriteJSONAsText(res, status, ErrorReply(text));
}

void handleServerInfo(http::Response& res) {
  auto node = stackManager->GetServerInfo(kServerWait);
  if (!node.ok()) return errorReply(res, 404, node.message());
  http::WriteJSON(res, 200, node.value()->ToJSON());
}

void handleServerRegistration(const http::Request& req, http::Response& res,
                              const Logger& logger) {
  auto decoded = decodeServerRequest(req.body);
  if (!decoded.ok()) return errorReply(res, 400, "Invalid request");
  const ServerRegisterRequest& r = decoded.value();

  auto node = std::make_shared<FlowerServerNode>();
  node->NodeID = fmt::format("server-{}", r.IP);
  node->IP = r.IP;
  node->ServerAppIOAPIPort = r.ServerAppIOAPIPort;
  node->FleetAPIPort = r.FleetAPIPort;
  node->ControlAPIPort = r.ControlAPIPort;
  node->Status = "ready";
  node->StartedAt = Timestamp::Now();
  if (Status st = stackManager->RegisterServerNode(node); !st.ok()) {
    logger.Error("Failed to register server: {}", st.message());
    return errorReply(res, 500, st.message());
  }
  logger.Success("Server node registered: {}", r.IP);
  logger.Info("Configuring reverse proxy for Control API...");

  CaddyInstaller caddy = NewCaddyInstaller(logger);
  // Caddy would read a bare IPv6 address's last group as the port.
  const bool bareV6 = r.IP.find(':') != std::string::npos && r.IP.front() != '[';
  const std::string target =
      (bareV6 ? "[" + r.IP + "]" : r.IP) + ":" + std::to_string(r.ControlAPIPort);
  if (Status st = caddy.SetControlRoute(r.ControlAPIPort, target); !st.ok()) {
    logger.Warning("Failed to configure reverse proxy: {}", st.message());
    logger.Warning("Control API will only be accessible directly at {}", target);
  } else {
    logger.Success("Control API reverse proxy: port {} -> {}", r.ControlAPIPort, target);
  }
  http::WriteJSON(res, 200, RegisteredReply());
}

}  // namespace

http::Handler makeFlowerServerHandler(const Logger& logger) {
  return [&logger](const http::Request& req, http::Response& res) {
    if (req.method == "GET") return handleServerInfo(res);
    if (req.method == "POST") return handleServerRegistration(req, res, logger);
    http::MethodNotAllowed(res);
  };
}

http::Handler makeFlowerClientHandler(const Logger& logger) {
  return [&logger](const http::Request& req, http::Response& res) {
    if (req.method != "POST") return http::MethodNotAllowed(res);
    auto decoded = decodeClientRequest(req.body);
    if (!decoded.ok()) return errorReply(res, 400, "Invalid request");
    const ClientRegisterRequest& r = decoded.value();

    auto node = std::make_shared<FlowerClientNode>();
    node->NodeID = fmt::format("client-{}", r.IP);
    node->IP = r.IP;
    node->Status = "ready";
    node->StartedAt = Timestamp::Now();
    if (Status st = stackManager->RegisterClientNode(node); !st.ok()) {
      logger.Error("Failed to register client: {}", st.message());
      return errorReply(res, 500, st.message());
    }
    logger.Success("Client node registered: {}", r.IP);
    http::WriteJSON(res, 200, RegisteredReply());
  };
}

}  // namespace corvane::cmd
