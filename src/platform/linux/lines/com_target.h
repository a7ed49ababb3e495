// src/platform/linux/lines/com_target.h — what a COM port is wired to, as the launcher names it:
// a device path, rfc2217://HOST:PORT, sim[:SCENARIO], or the network modem: modem (its dial
// looked up in the phone book), tcp://HOST:PORT or tls://HOST:PORT (every dial reaches it).
#pragma once
#include <memory>
#include <string>

#include "platform/pc/line.h"

enum class TargetKind { device, rfc2217, sim, modem, tcp, tls };

struct ComTarget {
    TargetKind kind = TargetKind::device;
    std::string address;   // the device path, HOST:PORT, or the scenario's name (empty: the default)
};

// False, with the reason, for a text that names no target: a scheme:// this program does not
// know (schemes are lower case), a HOST:PORT that is not one.
bool parse_com_target(const std::string& text, ComTarget* target, std::string* error);

// "HOST:PORT" with HOST a name, an IPv4 address or [an IPv6 address] and PORT 1 to 65535 in
// plain digits; false for anything else.
bool split_host_port(const std::string& address, std::string* host, std::string* port);

// True, with the reason, when `path` is the operator's own terminal (the controlling terminal,
// /dev/tty, or standard input or output): the program would dial onto its own screen.
bool device_is_own_terminal(const std::string& path, std::string* reason);

// Where the kernel names its consoles; a test points these elsewhere.
struct ConsoleSources {
    std::string consoles = "/proc/consoles";               // "NAME FLAGS (...) MAJOR:MINOR", a line each
    std::string active = "/sys/class/tty/console/active";  // the names, blank-separated
    std::string devices = "/dev";                          // where a console's NAME is
};

// True, with the reason, when `path`, after its links, is a system console: /dev/console, a
// device those files name, or one with a listed console's device number. Frames written there
// would go to the machine's console, and a modem is never on it.
bool device_is_system_console(const std::string& path, std::string* reason,
                              const ConsoleSources& sources = ConsoleSources{});

struct LineOptions {
    std::string trace_path;   // empty: no trace
    int com = 0;              // the COM port (1 to 4), for the trace
    ConsoleSources consoles;
};

// The Line behind a device or an RFC 2217 port; nullptr and the reason when it cannot be had.
std::unique_ptr<Line> open_linux_line(const ComTarget& target, const LineOptions& options, std::string* error);
