// src/host/net/listen.cpp — listener addresses and listening sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/net/net.h"

namespace {
// Turns a listener's text into a target, a target into a listening socket, and addresses back into
// text. parse_listen() only splits and checks the form; names are resolved in open_listener(),
// which also reports the port really bound. Hosts are held without brackets, and the text
// functions put them back for IPv6. Failures come back as a result with the cause in `error`.
constexpr int BACKLOG = 1024;

bool parse_port(const std::string& text, uint16_t& port) {
    // Digits only, as strtol would also take a sign or leading blanks. Five of them make at most
    // 99999, which a long holds, so the range check below is enough.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}
}  // namespace

// `out` is filled along the way, so it means something only when the result is true.
bool parse_listen(const std::string& text, ListenTarget& out, std::string& error) {
    std::string rest;
    if (text.rfind("tcp://", 0) == 0) {
        out.scheme = Scheme::tcp;
        rest = text.substr(6);
    } else if (text.rfind("tls://", 0) == 0) {
        out.scheme = Scheme::tls;
        rest = text.substr(6);
    } else {
        error = "'" + text + "': a listener is tcp://ADDR:PORT or tls://ADDR:PORT";
        return false;
    }
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "'" + text + "': an IPv6 address is written [ADDR]:PORT";
            return false;
        }
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the last group.
        if (colon == std::string::npos || rest.find(':') != colon) {
            error = "'" + text + "': no port (tcp://ADDR:PORT; IPv6 in brackets)";
            return false;
        }
        out.host = rest.substr(0, colon);
    }
    if (out.host.empty() || !parse_port(rest.substr(colon + 1), out.port)) {
        error = "'" + text + "': a listener needs an address and a port of 0 to 65535";
        return false;
    }
    return true;
}

std::string listen_text(const ListenTarget& target, uint16_t port) {
    // Only an IPv6 address holds a colon, so that alone decides on the brackets.
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return std::string(target.scheme == Scheme::tls ? "tls://" : "tcp://") + host + ":" + std::to_string(port);
}

std::string address_text(const sockaddr_storage& address) {
    // Room for the longest IPv6 text, which also fits IPv4; the "?" is what other address families
    // get.
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return host;
}

// Judges the text without resolving it: a name other than "localhost" is not loopback, even if it
// would resolve there.
bool loopback_host(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (host == "localhost") return true;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Returns a non-blocking descriptor that the caller owns, or -1 with nothing left open.
int open_listener(const ListenTarget& target, uint16_t& bound_port, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(target.port);
    int rc = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = target.host + ": " + gai_strerror(rc);
        return -1;
    }
    // Only the first address found is used, so a name with several addresses listens on one of
    // them.
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0) {
        // Lets a restarted receiver bind while connections of the last run are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // An IPv6 listener takes IPv6 only, so that another can take the same port in IPv4.
        if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, BACKLOG) != 0) {
        // Made before close(), which could change errno.
        error = listen_text(target, target.port) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 asked for, the kernel has chosen one, and only the socket knows which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return fd;
}
