// src/platform/linux/net_address.cpp — the network modem's addresses, parsed and written.
#include "platform/linux/net_address.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace {
const std::string TCP_SCHEME = "tcp://";
const std::string TLS_SCHEME = "tls://";
constexpr long PORT_MAX = 65535;

// The length limit comes before strtol, so the conversion cannot overflow. The digit test refuses
// the signs and blanks strtol would accept: "00080" passes as 80, while "0", "+80" and "65536"
// fail.
bool valid_port(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long number = std::strtol(port.c_str(), nullptr, 10);
    return number >= 1 && number <= PORT_MAX;
}
}  // namespace

// Fields are filled in as the parts are read, so after false the address may be half written and
// must not be used.
bool parse_net_address(const std::string& url, NetAddress* address) {
    std::string rest;
    if (url.compare(0, TCP_SCHEME.size(), TCP_SCHEME) == 0) {
        address->tls = false;
        rest = url.substr(TCP_SCHEME.size());
    } else if (url.compare(0, TLS_SCHEME.size(), TLS_SCHEME) == 0) {
        address->tls = true;
        rest = url.substr(TLS_SCHEME.size());
    } else {
        return false;
    }
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        address->host = rest.substr(1, close - 1);
        colon = close + 1;
        struct in6_addr v6;
        if (inet_pton(AF_INET6, address->host.c_str(), &v6) != 1) return false;
    } else {
        // The last colon starts the port. An earlier one stays in the host and is refused below,
        // so an IPv6 address without brackets fails: "::1:23" gives the host "::1".
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        address->host = rest.substr(0, colon);
        if (address->host.find_first_of(":/[]@ ") != std::string::npos) return false;
    }
    address->port = rest.substr(colon + 1);
    return !address->host.empty() && valid_port(address->port);
}

std::string net_address_text(const NetAddress& address) {
    // Brackets go back around a host with a colon, so that the text parses again.
    bool v6 = address.host.find(':') != std::string::npos;
    return (address.tls ? TLS_SCHEME : TCP_SCHEME) + (v6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
}

bool net_host_is_literal(const std::string& host) {
    // Sized for IPv6, the larger result, so either family fits.
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}
