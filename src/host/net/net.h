// src/host/net/net.h — the receiver's network side: listener addresses, listening sockets, and a
// connection that is plain TCP or TLS behind one non-blocking face.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tls/tls.h"

enum class Scheme { tcp, tls };

struct ListenTarget {
    Scheme scheme = Scheme::tcp;
    std::string host;   // an IPv4 or IPv6 address, or a name; [::1] in brackets for IPv6
    uint16_t port = 0;  // 0: the system picks one (the log says which)
};
bool parse_listen(const std::string& text, ListenTarget& out, std::string& error);
std::string listen_text(const ListenTarget& target, uint16_t port);   // tcp://ADDR:PORT
int open_listener(const ListenTarget& target, uint16_t& bound_port, std::string& error);
std::string address_text(const sockaddr_storage& address);       // ADDR:PORT, [v6]:PORT
bool loopback_host(const std::string& host);   // localhost, 127.0.0.0/8, ::1 (as a listener names them)

// ::ffff:a.b.c.d as the IPv4 address it carries; any other address as it is.
sockaddr_storage unmapped(const sockaddr_storage& address);
struct Cidr {
    int family = 0;          // AF_INET or AF_INET6
    uint8_t bytes[16] = {};  // the network, in network order
    int bits = 0;
};
bool parse_cidrs(const std::string& text, std::vector<Cidr>& out, std::string& error);   // CIDR[,CIDR...]
bool cidrs_hold(const std::vector<Cidr>& networks, const sockaddr_storage& address);     // mapped taken as IPv4
// The caller an address stands for: an IPv4 address, or an IPv6 network of `prefix6` bits (a
// site gets a /64 or wider, so one machine may use any address in it).
std::string network_text(const sockaddr_storage& address, int prefix6);

enum class Io { done, again, closed, failed };

class Connection {
public:
    virtual ~Connection() = default;
    virtual Io handshake(std::string& error) = 0;        // done at once for TCP
    virtual Io read(uint8_t* into, size_t size, size_t& got, std::string& error) = 0;
    virtual Io write(const uint8_t* bytes, size_t size, size_t& put, std::string& error) = 0;
    virtual bool buffered() const = 0;                   // read would give bytes without the socket
    virtual bool wants_write() const = 0;                // the last again waits for the socket to drain
    virtual void close_politely() = 0;                   // TLS: close_notify, without waiting
    virtual std::string subject() const = 0;             // the client certificate's, or empty
    int fd() const { return fd_; }

protected:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_;
};

std::unique_ptr<Connection> tcp_connection(int fd);
std::unique_ptr<Connection> tls_connection(int fd, TlsServerContext& context);

