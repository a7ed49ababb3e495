// src/platform/linux/com_target.cpp — COM targets parsed, and the Linux lines behind them.
#include "platform/linux/com_target.h"

#include <cstdlib>

#include "platform/linux/net_address.h"
#include "platform/linux/rfc2217_line.h"
#include "platform/linux/tty_line.h"

namespace {
const std::string RFC2217_PREFIX = "rfc2217://";
const std::string SIM_NAME = "sim";
const std::string MODEM_NAME = "modem";
constexpr long PORT_MAX = 65535;

// The split is at the last colon, so a host that itself holds colons passes: "::1:2217" has port
// 2217. An overflowing number comes back from strtol as LONG_MAX and fails the range test.
bool valid_host_port(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
    std::string port = address.substr(colon + 1);
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    return *end == '\0' && number >= 1 && number <= PORT_MAX;
}
}  // namespace

// The tests run from fixed prefixes and names down to a catch-all: other non-empty text, "modem2"
// or "simulator" say, is taken as a device path. On false the target may already be partly
// written, so use it only after true.
bool parse_com_target(const std::string& text, ComTarget* target, std::string* error) {
    if (text.empty()) {
        *error = "an empty target";
        return false;
    }
    if (text.compare(0, RFC2217_PREFIX.size(), RFC2217_PREFIX) == 0) {
        target->kind = TargetKind::rfc2217;
        target->address = text.substr(RFC2217_PREFIX.size());
        if (!valid_host_port(target->address)) {
            *error = "'" + text + "' is not rfc2217://HOST:PORT";
            return false;
        }
        return true;
    }
    if (text == MODEM_NAME) {
        target->kind = TargetKind::modem;
        target->address.clear();
        return true;
    }
    NetAddress net;
    if (text.compare(0, 6, "tcp://") == 0 || text.compare(0, 6, "tls://") == 0) {
        if (!parse_net_address(text, &net)) {
            *error = "'" + text + "' is not " + text.substr(0, 6) + "HOST:PORT";
            return false;
        }
        // The scheme stays in the address here, whereas the rfc2217 branch strips it.
        target->kind = net.tls ? TargetKind::tls : TargetKind::tcp;
        target->address = text;
        return true;
    }
    // "sim:slow" gives the scenario "slow"; "sim" and "sim:" both give an empty one.
    if (text == SIM_NAME || text.compare(0, SIM_NAME.size() + 1, SIM_NAME + ":") == 0) {
        target->kind = TargetKind::sim;
        target->address = text.size() > SIM_NAME.size() ? text.substr(SIM_NAME.size() + 1) : "";
        return true;
    }
    target->kind = TargetKind::device;
    target->address = text;
    return true;
}

// A device or a server that cannot be had is still a line: one with nothing on it, whose
// reason the user reads on stderr once the terminal is back.
std::unique_ptr<Line> open_linux_line(const ComTarget& target, const LineOptions& options, std::string* error) {
    (void)options;
    (void)error;
    // Only rfc2217 has its own branch: for other kinds the address is opened as a device path, so
    // callers must handle sim, modem, tcp and tls before this.
    if (target.kind == TargetKind::rfc2217) {
        std::string host, port;
        // parse_com_target removed the prefix, so it is put back to make a whole URL again.
        rfc2217_target(RFC2217_PREFIX + target.address, &host, &port);
        return std::make_unique<Rfc2217Line>(host, port);
    }
    return std::make_unique<TtyLine>(target.address);
}
