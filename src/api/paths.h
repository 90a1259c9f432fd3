#pragma once

// The control server's routes, shared by the server that serves them and the
// agents and client commands that call them.
namespace corvane::api::paths {

// Every route under it needs the API token.
inline constexpr const char* kAPIPrefix = "/api/";
inline constexpr const char* kHealth = "/health";
inline constexpr const char* kSpin = "/api/spin";
inline constexpr const char* kStacks = "/api/stacks";
// A stack by name: kStackPrefix + name.
inline constexpr const char* kStackPrefix = "/api/stacks/";
// kStackPrefix + name + kScaleSuffix: the stack's added SuperNodes.
inline constexpr const char* kScaleSuffix = "/scale";
inline constexpr const char* kMonitoring = "/api/monitoring";
inline constexpr const char* kFlowerServer = "/api/flower/server";
inline constexpr const char* kFlowerClient = "/api/flower/client";
// The server node's route through the login proxy, ahead of its registration.
inline constexpr const char* kFlowerRoute = "/api/flower/route";
inline constexpr const char* kFlowerHeartbeat = "/api/flower/heartbeat";
inline constexpr const char* kLogs = "/api/logs";
inline constexpr const char* kMetrics = "/metrics";
inline constexpr const char* kStatusPage = "/";

}  // namespace corvane::api::paths
