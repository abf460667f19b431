// Reachability of a TCP service: the plain connect probe that the
// device-management service and the status console use before they call a
// runtime server.
#pragma once

#include <string>

namespace rt_service {

// True when a TCP connection to ip:port (dotted IPv4 text, decimal port) is
// accepted within one second. Text that does not parse as an address leaves
// it all-zero, which like "0.0.0.0" reaches this host. A refused connection
// answers false at once, a silent peer after the second; a socket that cannot
// be made prints "Socket creation failed: <reason>" to standard error and
// answers false.
bool ProbeTcp(const std::string& ip, const std::string& port);

}  // namespace rt_service
