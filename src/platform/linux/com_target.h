// src/platform/linux/com_target.h — what a COM port is wired to, as the launcher names it:
// a device path, rfc2217://HOST:PORT, or sim[:SCENARIO].
#pragma once
#include <memory>
#include <string>

#include "platform/pc/line.h"

enum class TargetKind { device, rfc2217, sim };

struct ComTarget {
    TargetKind kind = TargetKind::device;
    std::string address;   // the device path, HOST:PORT, or the scenario's name (empty: the default)
};

// False, with the reason, for a text that names no target.
bool parse_com_target(const std::string& text, ComTarget* target, std::string* error);

struct LineOptions {
    std::string trace_path;   // empty: no trace
};

// The Line behind a device or an RFC 2217 port; nullptr and the reason when it cannot be had.
std::unique_ptr<Line> open_linux_line(const ComTarget& target, const LineOptions& options, std::string* error);
