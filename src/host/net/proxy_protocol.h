// src/host/net/proxy_protocol.h — the PROXY protocol header (v1, text, and v2, binary) that a
// TCP balancer sends before the caller's own bytes, naming the caller's address. Read exactly,
// never a byte past its end: what follows is the call's (a TLS handshake, the frames).
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t PROXY_V1_MOST = 107;          // the longest line, CR LF included
constexpr size_t PROXY_V2_FIXED = 16;
constexpr size_t PROXY_HEADER_MOST = 16 + 1024;   // v2 with room for a balancer's TLVs

struct ProxyHeader {
    bool local = false;             // no caller named: the balancer's own check, UNKNOWN, a UNIX socket
    sockaddr_storage source{};      // the caller's address and port, unless local
};

enum class ProxyRead { more, done, invalid, closed };

// Given the header's first `size` bytes: done (out filled), invalid (error says why), or more
// with `wanted` the bytes to read next, which never reach past the header's end.
ProxyRead parse_proxy_header(const uint8_t* bytes, size_t size, size_t& wanted, ProxyHeader& out, std::string& error);

// A connection's first bytes are a PROXY header (v1's "PROXY " or v2's signature, whole): a
// balancer speaks to a listener that was not told to expect one.
bool starts_proxy_header(const uint8_t* bytes, size_t size);
constexpr size_t PROXY_SIGNATURE_MOST = 12;   // bytes starts_proxy_header needs at most

// The header off a non-blocking socket, a read at a time as it arrives: more until it is whole;
// closed when the peer left before its first byte.
class ProxyHeaderReader {
public:
    ProxyRead advance(int fd, ProxyHeader& out, std::string& error);
    size_t size() const { return size_; }

private:
    uint8_t bytes_[PROXY_HEADER_MOST];
    size_t size_ = 0;
};
