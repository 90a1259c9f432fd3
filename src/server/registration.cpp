#include <chrono>

#include <fmt/format.h>

#include "server/control_server.h"
#include "proxy/caddy.h"
#include "util/timestamp.h"

namespace corvane::cmd {
namespace {

constexpr std::chrono::seconds kServerWait{300};

struct ServerRegisterRequest {
  std::string IP;
  int64_t ServerAppIOAPIPort = 0;
  int64_t FleetAPIPort = 0;
  int64_t ControlAPIPort = 0;
};

struct ClientRegisterRequest {
  std::string IP;
  int64_t Port = 0;  // accepted and ignored
};

Result<ServerRegisterRequest> decodeServerRequest(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  auto r = json::FieldReader::Of(v.value());
  if (!r.ok()) return r.error();
  ServerRegisterRequest req;
  for (Status st : {r->String("ip", &req.IP),
                    r->Int64("server_app_io_api_port", &req.ServerAppIOAPIPort),
                    r->Int64("fleet_api_port", &req.FleetAPIPort),
                    r->Int64("control_api_port", &req.ControlAPIPort)}) {
    if (!st.ok()) return st.error();
  }
  return req;
}

Result<ClientRegisterRequest> decodeClientRequest(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  auto r = json::FieldReader::Of(v.value());
  if (!r.ok()) return r.error();
  ClientRegisterRequest req;
  for (Status st : {r->String("ip", &req.IP), r->Int64("port", &req.Port)}) {
    if (!st.ok()) return st.error();
  }
  return req;
}

void errorReply(http::Response& res, int status, const std::string& text) {
  http::WriteJSONAsText(res, status, json::Value{{"error", text}});
}

const json::Value& registered() {
  static const json::Value v{{"status", "registered"}};
  return v;
}

// Parked until a server node is ready or the bound passes: the registration
// answers it, and no thread waits meanwhile.
void handleServerInfo(const std::shared_ptr<http::Responder>& responder) {
  http::Response timeout;
  errorReply(timeout, 404, "timeout waiting for server node to be ready");
  responder->Expire(kServerWait, std::move(timeout));
  uint64_t id = stackManager->WatchServerReady(
      [responder](std::shared_ptr<const FlowerServerNode> node) {
        http::Response res;
        http::WriteJSON(res, 200, node->ToJSON());
        responder->Send(std::move(res));
      });
  // A client that goes away, or the bound, drops the watch.
  if (id != 0) responder->OnDone([id] { stackManager->Unwatch(id); });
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
  if (Status st = caddy.ConfigureFlowerControlProxy(r.ControlAPIPort, r.IP); !st.ok()) {
    logger.Warning("Failed to configure reverse proxy: {}", st.message());
    logger.Warning("Control API will only be accessible directly at {}:{}", r.IP,
                   r.ControlAPIPort);
  } else {
    logger.Success("Control API reverse proxy: 0.0.0.0:{} -> {}:{}", r.ControlAPIPort, r.IP,
                   r.ControlAPIPort);
  }
  http::WriteJSON(res, 200, registered());
}

}  // namespace

http::AsyncHandler makeFlowerServerHandler(const Logger& logger) {
  return [&logger](const http::Request& req, std::shared_ptr<http::Responder> responder) {
    if (req.method == "GET") return handleServerInfo(responder);
    http::Response res;
    if (req.method == "POST") {
      handleServerRegistration(req, res, logger);
    } else {
      http::MethodNotAllowed(res);
    }
    responder->Send(std::move(res));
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
    http::WriteJSON(res, 200, registered());
  };
}

}  // namespace corvane::cmd
