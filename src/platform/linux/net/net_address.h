// src/platform/linux/net/net_address.h — where a network modem's call goes: tcp://HOST:PORT, or
// tls://HOST:PORT (HOST a name, an IPv4 address or [an IPv6 address]).
#pragma once
#include <string>

struct NetAddress {
    bool tls = false;
    std::string host;   // without brackets
    std::string port;
};

// False for a text that is neither scheme with a host and a port from 1 to 65535.
bool parse_net_address(const std::string& url, NetAddress* address);
std::string net_address_text(const NetAddress& address);   // as the user wrote it, with brackets
bool net_host_is_literal(const std::string& host);          // an IPv4 or IPv6 address, no name
