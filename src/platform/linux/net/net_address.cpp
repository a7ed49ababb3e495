// src/platform/linux/net/net_address.cpp — the network modem's addresses, parsed and written.
#include "platform/linux/net/net_address.h"

#include <arpa/inet.h>

#include "platform/linux/lines/com_target.h"

namespace {
const std::string TCP_SCHEME = "tcp://";
const std::string TLS_SCHEME = "tls://";
}  // namespace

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
    return split_host_port(rest, &address->host, &address->port);
}

std::string net_address_text(const NetAddress& address) {
    bool v6 = address.host.find(':') != std::string::npos;
    return (address.tls ? TLS_SCHEME : TCP_SCHEME) + (v6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
}

bool net_host_is_literal(const std::string& host) {
    // Sixteen bytes, enough for either family's result, which is dropped: only inet_pton's 1
    // counts.
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}
