// src/platform/linux/com_target.h — what a COM port is wired to, as the launcher names it:
// a device path, rfc2217://HOST:PORT, sim[:SCENARIO], or the network modem: modem (its dial
// looked up in the phone book), tcp://HOST:PORT or tls://HOST:PORT (every dial reaches it).
#pragma once
#include <memory>
#include <string>

#include "platform/pc/line.h"

enum class TargetKind { device, rfc2217, sim, modem, tcp, tls };

struct ComTarget {
    TargetKind kind = TargetKind::device;
    std::string address;   // the device path, HOST:PORT, the scenario's name (empty: the default),
                           // or for tcp and tls the whole URL
};

// False, with the reason, for a text that names no target.
bool parse_com_target(const std::string& text, ComTarget* target, std::string* error);

struct LineOptions {
    std::string trace_path;   // empty: no trace
};

// The Line behind a device or an RFC 2217 port; nullptr and the reason when it cannot be had.
std::unique_ptr<Line> open_linux_line(const ComTarget& target, const LineOptions& options, std::string* error);
