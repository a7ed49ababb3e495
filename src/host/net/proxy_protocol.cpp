// src/host/net/proxy_protocol.cpp — the two forms of the header, checked strictly: a balancer
// sends it whole and right, so anything else is a stranger and is refused.
#include "host/net/proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// Parses a PROXY header from a growing buffer and says how many bytes may be read next without
// touching what follows it. ProxyHeaderReader::advance keeps the buffer between calls, and
// alternates parse_proxy_header with recv until the answer is final or the socket has nothing
// more. The parser settles the version and the header's end, then hands the complete header to
// parse_v1 or parse_v2, which fill in the source address or mark the header local. Since every
// parse starts by resetting the result, `out` is meaningful only once done is returned.
constexpr size_t FIRST_LOOK = 8;   // enough to tell v1 from v2 from neither
const uint8_t V2_SIGNATURE[PROXY_SIGNATURE_MOST] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint8_t V2_LOCAL = 0x20, V2_PROXY = 0x21;
constexpr uint8_t V2_UNSPEC = 0x00, V2_TCP4 = 0x11, V2_TCP6 = 0x21, V2_UNIX_STREAM = 0x31;
// Two addresses and two 2-byte ports: 4+4+2+2 is 12, and 16+16+2+2 is 36.
constexpr size_t V2_TCP4_BYTES = 12, V2_TCP6_BYTES = 36;

// Accepts plain decimal without sign or leading zero: 0 and 443 pass, 0443 and 65536 do not. The
// limit of five digits keeps the sum far from overflow.
bool port_of(const std::string& text, uint16_t& out) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned long value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (value > 65535) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

// Splits at every single space, so two spaces in a row give an empty word. That makes the count in
// parse_v1 wrong and the line is refused.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    for (size_t space; (space = line.find(' ', at)) != std::string::npos; at = space + 1) words.push_back(line.substr(at, space - at));
    words.push_back(line.substr(at));
    return words;
}

ProxyRead invalid(std::string& error, const char* why) {
    error = std::string("PROXY header: ") + why;
    return ProxyRead::invalid;
}

ProxyRead parse_v1(const std::string& line, ProxyHeader& out, std::string& error) {
    std::vector<std::string> w = words_of(line);
    // Whatever follows UNKNOWN on the line is ignored, and no source address is set.
    if (w.size() >= 2 && w[1] == "UNKNOWN") {
        out.local = true;
        return ProxyRead::done;
    }
    if (w.size() != 6 || (w[1] != "TCP4" && w[1] != "TCP6")) return invalid(error, "v1 not PROXY TCP4|TCP6 SRC DST SPORT DPORT");
    uint16_t source_port = 0, destination_port = 0;
    if (!port_of(w[4], source_port) || !port_of(w[5], destination_port)) return invalid(error, "v1 port not 0 to 65535");
    if (w[1] == "TCP4") {
        auto& a = reinterpret_cast<sockaddr_in&>(out.source);
        // The destination is parsed to check its form and then dropped.
        in_addr destination{};
        a.sin_family = AF_INET;
        a.sin_port = htons(source_port);
        if (inet_pton(AF_INET, w[2].c_str(), &a.sin_addr) != 1 || inet_pton(AF_INET, w[3].c_str(), &destination) != 1)
            return invalid(error, "v1 address not IPv4");
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(out.source);
        in6_addr destination{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(source_port);
        if (inet_pton(AF_INET6, w[2].c_str(), &a.sin6_addr) != 1 || inet_pton(AF_INET6, w[3].c_str(), &destination) != 1)
            return invalid(error, "v1 address not IPv6");
    }
    return ProxyRead::done;
}

// `length` counts the bytes after the 16 fixed ones. The caller has made sure that the fixed part
// and the whole body are present.
ProxyRead parse_v2(const uint8_t* b, size_t length, ProxyHeader& out, std::string& error) {
    uint8_t command = b[12], family = b[13];
    const uint8_t* body = b + PROXY_V2_FIXED;
    // LOCAL is settled before the family is looked at, so its family byte does not matter.
    if (command == V2_LOCAL) {
        out.local = true;
        return ProxyRead::done;
    }
    if (command != V2_PROXY) return invalid(error, "v2 neither LOCAL nor PROXY");
    if (family == V2_UNSPEC || family == V2_UNIX_STREAM) {
        out.local = true;
        return ProxyRead::done;
    }
    if (family == V2_TCP4) {
        // A longer body is accepted: the extra bytes are TLVs, which are not read here.
        if (length < V2_TCP4_BYTES) return invalid(error, "v2 TCP over IPv4 too short");
        auto& a = reinterpret_cast<sockaddr_in&>(out.source);
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, body, 4);
        // The source port follows both addresses, at 4+4 here and at 16+16 for IPv6. It is copied
        // raw because the header and sockaddr both use network order.
        std::memcpy(&a.sin_port, body + 8, 2);
        return ProxyRead::done;
    }
    if (family == V2_TCP6) {
        if (length < V2_TCP6_BYTES) return invalid(error, "v2 TCP over IPv6 too short");
        auto& a = reinterpret_cast<sockaddr_in6&>(out.source);
        a.sin6_family = AF_INET6;
        std::memcpy(&a.sin6_addr, body, 16);
        std::memcpy(&a.sin6_port, body + 32, 2);
        return ProxyRead::done;
    }
    return invalid(error, "v2 not a TCP stream");
}
}  // namespace

// A v2 header with a 12-byte body is asked for in steps of 8, 8 and 12 bytes. When the answer is
// more, `wanted` is at least 1.
ProxyRead parse_proxy_header(const uint8_t* bytes, size_t size, size_t& wanted, ProxyHeader& out, std::string& error) {
    out = ProxyHeader{};
    // Each byte is judged as it comes, so that a caller without a header is refused at once.
    bool v1 = std::memcmp(bytes, "PROXY ", std::min<size_t>(size, 6)) == 0;
    // Compares just the bytes present, so a partial match keeps the reading going. With size 0
    // both tests hold and the first 8 bytes are requested.
    bool v2 = std::memcmp(bytes, V2_SIGNATURE, std::min(size, sizeof V2_SIGNATURE)) == 0;
    if (!v1 && !v2) return invalid(error, "none where one was expected");
    if (size < FIRST_LOOK) {
        wanted = FIRST_LOOK - size;
        return ProxyRead::more;
    }
    if (std::memcmp(bytes, "PROXY ", 6) == 0) {
        const void* end = std::memchr(bytes, '\n', size);
        if (!end) {
            // The line end may be the 107th byte at the latest; 107 bytes without one are refused.
            if (size >= PROXY_V1_MOST) return invalid(error, "v1 line longer than 107 bytes");
            wanted = 1;   // a byte at a time: the line's end is not known before it comes
            return ProxyRead::more;
        }
        size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - bytes) + 1;
        // The LF must be the last byte held. One inside the first 8 bytes, with more after it,
        // fails here.
        if (length != size || length < 2 || bytes[length - 2] != '\r') return invalid(error, "v1 line not ended by CR LF");
        std::string line(reinterpret_cast<const char*>(bytes), length - 2);
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        for (char ch : line)
            if (ch < 0x20 || ch > 0x7E) return invalid(error, "v1 line holds a control byte");
        return parse_v1(line, out, error);
    }
    if (size < PROXY_V2_FIXED) {
        wanted = PROXY_V2_FIXED - size;
        return ProxyRead::more;
    }
    if ((bytes[12] & 0xF0) != 0x20) return invalid(error, "v2 version not 2");
    // The length is big-endian: bytes 0x01 0x02 mean 258.
    size_t length = static_cast<size_t>(bytes[14]) << 8 | bytes[15];
    // PROXY_HEADER_MOST is also the size of the reader's buffer, so this check keeps advance from
    // reading past its end.
    if (PROXY_V2_FIXED + length > PROXY_HEADER_MOST) return invalid(error, "v2 header longer than this receiver takes");
    if (size < PROXY_V2_FIXED + length) {
        wanted = PROXY_V2_FIXED + length - size;
        return ProxyRead::more;
    }
    return parse_v2(bytes, length, out, error);
}

// Unlike the parser, this wants the whole signature: a shorter match gives false, so ask again
// once more bytes are there.
bool starts_proxy_header(const uint8_t* bytes, size_t size) {
    return (size >= 6 && std::memcmp(bytes, "PROXY ", 6) == 0) ||
           (size >= sizeof V2_SIGNATURE && std::memcmp(bytes, V2_SIGNATURE, sizeof V2_SIGNATURE) == 0);
}

ProxyRead ProxyHeaderReader::advance(int fd, ProxyHeader& out, std::string& error) {
    for (;;) {
        size_t wanted = 0;
        ProxyRead state = parse_proxy_header(bytes_, size_, wanted, out, error);
        if (state != ProxyRead::more) return state;
        ssize_t n = recv(fd, bytes_ + size_, wanted, 0);
        if (n < 0 && errno == EINTR) continue;
        // What has arrived stays in bytes_, and the next call resumes from there.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ProxyRead::more;
        if (n < 0) {
            error = std::string("PROXY header: ") + std::strerror(errno);
            return ProxyRead::invalid;
        }
        // `wanted` is not 0 here, so 0 from recv means that the peer closed.
        if (n == 0) {
            if (size_ == 0) return ProxyRead::closed;
            error = "PROXY header: the connection closed inside it";
            return ProxyRead::invalid;
        }
        size_ += static_cast<size_t>(n);
    }
}
