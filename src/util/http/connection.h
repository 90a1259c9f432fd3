#pragma once

// One client connection, from its first byte to its close: the TLS
// handshake, reading heads and bodies under their deadlines, the token
// check, handing the request to its handler (on the I/O thread, the worker
// pool, or parked for an async reply), writing the reply and lingering
// before a close. All of a connection's state is touched only on the thread
// of its io_context.

#include <string>

#include "util/http/server_impl.h"

namespace corvane::http {

// Serves a TCP connection that took a slot, over TLS when the server has a
// certificate. `strangerPeer`: the peer's address when the server wants a
// token, counted among that peer's strangers until the token is shown.
void ServeConnection(ServerImpl& srv, tcp::socket sock, std::string strangerPeer);
// Serves a connection on the unix socket, which reaches only the owner.
void ServeConnection(ServerImpl& srv, unix_socket::socket sock);

}  // namespace corvane::http
