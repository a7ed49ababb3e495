// src/host/net/address.cpp — addresses as the receiver tells callers apart: a mapped IPv4
// address is the IPv4 caller it carries, and a list of networks says whom a header is believed from.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "host/net/net.h"

namespace {
// The address's bytes in network order and how many there are: 4 or 16, 0 for neither.
size_t address_bytes(const sockaddr_storage& address, const uint8_t*& bytes) {
    if (address.ss_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        return 4;
    }
    if (address.ss_family == AF_INET6) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
        return 16;
    }
    return 0;
}

// Compares the first `bits` bits: whole bytes by memcmp, then the leading bits of the byte after
// them. Bits past the prefix are ignored on both sides, so a network written with host bits set
// still matches, and a prefix of 0 matches every address of its family.
bool prefix_equal(const uint8_t* a, const uint8_t* b, int bits) {
    int whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    // Returning here also keeps a full prefix in bounds: 32 bits make `whole` 4, and b[4] would
    // lie past an IPv4 address.
    if (rest == 0) return true;
    // For a /20, `whole` is 2 and `rest` 4, so the mask is 0xF0 and the third byte is compared by
    // its upper half.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool parse_one(const std::string& text, Cidr& out, std::string& error) {
    size_t slash = text.find('/');
    std::string host = text.substr(0, slash);
    out = Cidr{};
    if (inet_pton(AF_INET, host.c_str(), out.bytes) == 1) out.family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), out.bytes) == 1) out.family = AF_INET6;
    else {
        error = "--proxy-from: " + text + " is not ADDR/BITS";
        return false;
    }
    int most = out.family == AF_INET ? 32 : 128;
    // Without a slash the entry is a single host, /32 or /128.
    out.bits = most;
    if (slash == std::string::npos) return true;
    std::string bits = text.substr(slash + 1);
    char* end = nullptr;
    // An empty or overlong number becomes -1 without calling strtol and leaves `end` null, which
    // is why the check below tests `end` first. Text after the digits, as in 24x, is caught there
    // too.
    long n = bits.empty() || bits.size() > 3 ? -1 : std::strtol(bits.c_str(), &end, 10);
    if (n < 0 || n > most || (end && *end)) {
        error = "--proxy-from: " + text + ": the prefix is 0 to " + std::to_string(most) + " bits";
        return false;
    }
    out.bits = static_cast<int>(n);
    return true;
}
}  // namespace

sockaddr_storage unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return address;
    sockaddr_storage out{};
    auto& a4 = reinterpret_cast<sockaddr_in&>(out);
    a4.sin_family = AF_INET;
    a4.sin_port = a6.sin6_port;
    // The IPv4 address is the last 4 of the 16 bytes. It is already in network order, as the port
    // is, so neither is swapped.
    std::memcpy(&a4.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
    return out;
}

// An empty piece fails in parse_one, so empty text and a trailing comma are errors. After a
// failure `out` still holds the networks before the bad one.
bool parse_cidrs(const std::string& text, std::vector<Cidr>& out, std::string& error) {
    out.clear();
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        Cidr one;
        if (!parse_one(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), one, error)) return false;
        out.push_back(one);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

bool cidrs_hold(const std::vector<Cidr>& networks, const sockaddr_storage& address) {
    sockaddr_storage a = unmapped(address);
    const uint8_t* bytes = nullptr;
    // For another address family the size is 0, which equals neither 4 nor 16, so the null `bytes`
    // is not read.
    size_t size = address_bytes(a, bytes);
    for (const Cidr& n : networks)
        if ((n.family == AF_INET ? 4u : 16u) == size && prefix_equal(n.bytes, bytes, n.bits)) return true;
    return false;
}

std::string network_text(const sockaddr_storage& address, int prefix6) {
    sockaddr_storage caller = unmapped(address);
    if (caller.ss_family != AF_INET6) {
        std::string text = address_text(caller);
        return text.substr(0, text.rfind(':'));
    }
    in6_addr network = reinterpret_cast<const sockaddr_in6&>(caller).sin6_addr;
    // With prefix6 60 this clears the low four bits of byte 7, then bytes 8 to 15; with 128 it
    // clears nothing.
    for (int bit = prefix6; bit < 128; ++bit) network.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &network, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix6);
}
