#pragma once

#include <string>

namespace corvane {

// The address this host uses for outgoing traffic, found by connecting a UDP
// socket (nothing is sent); "127.0.0.1" when there is no route.
std::string getLocalIP();

// The machine's host name; empty when it cannot be read.
std::string Hostname();

}  // namespace corvane
