#pragma once

// The one call of the SuperLink's Control API a node agent makes: registering
// its SuperNode's public key, as `flwr supernode register` would, but
// without a Python start-up on the stack's critical path. Flower serves the
// Control API as protobuf over HTTPS at /v1/control/<rpc>; the agent reaches
// it through the server node's front with the owner's basic credentials.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "flower/supernode_key.h"
#include "util/http/client.h"
#include "util/result.h"

namespace corvane::flower {

inline constexpr const char* kRegisterNodePath = "/v1/control/register-node";

// The PEM SubjectPublicKeyInfo of an OpenSSH "ecdsa-sha2-nistp384" public key
// line: what Flower's CLI sends for that key.
Result<std::string> PublicKeyPEM(std::string_view opensshLine);

// RegisterNodeRequest (control.proto: `bytes public_key = 1`), encoded.
std::string RegisterNodeRequestBody(std::string_view publicKeyPEM);

// The node ID in a reply to the register-node call; an error in words for a
// refusal (401 from the front, Flower's own reason, any other status with
// the start of its body). `secret` never appears in the message.
Result<uint64_t> ReadRegisterNodeReply(const http::ClientReply& reply, std::string_view secret);

// Registers `key`'s public half with the SuperLink behind `connection`'s
// front, the server proven by the stack's CA for its address. Returns the
// SuperNode's ID.
Result<uint64_t> RegisterSuperNodeKey(const ControlConnection& connection, const SuperNodeKey& key,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvane::flower
