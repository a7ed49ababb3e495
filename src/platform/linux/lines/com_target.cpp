// src/platform/linux/lines/com_target.cpp — COM targets parsed, and the Linux lines behind them.
#include "platform/linux/lines/com_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/lines/rfc2217_line.h"
#include "platform/linux/lines/tty_line.h"

namespace {
const std::string SCHEME_MARK = "://";
const std::string SIM_NAME = "sim";
const std::string MODEM_NAME = "modem";
constexpr long PORT_MAX = 65535;
// The longest valid port, 65535, has five digits. Capping the length also keeps the number within
// a long when valid_port converts it.
constexpr size_t PORT_DIGITS = 5;
// /dev/tty, which is whatever terminal the opener has; /dev/console, the system's console.
constexpr unsigned TTY_ALIAS_MAJOR = 5, TTY_ALIAS_MINOR = 0;
constexpr unsigned CONSOLE_MAJOR = 5, CONSOLE_MINOR = 1;

// Every scheme a target may name; a new kind of line is one more row.
struct Scheme { const char* name; TargetKind kind; };
const Scheme SCHEMES[] = {
    {"rfc2217", TargetKind::rfc2217},
    {"tcp", TargetKind::tcp},
    {"tls", TargetKind::tls},
};

// A scheme is letters first, then letters, digits, '+', '-' or '.', as in a URL.
bool scheme_of(const std::string& text, std::string* scheme) {
    size_t mark = text.find(SCHEME_MARK);
    // Text that fails here is not an error: parse_com_target goes on to try it as a modem, sim or
    // device name. A path such as /dev/ttyS0 has no mark, and "://x" has nothing before it.
    if (mark == std::string::npos || mark == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 0; i < mark; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    *scheme = text.substr(0, mark);
    return true;
}

bool valid_port(const std::string& port) {
    // These checks come before std::stol, which throws on text without a number or on one out of
    // range. They also refuse signs and blanks, which stol would accept. Leading zeros pass within
    // five digits: "00080" is port 80, "000080" is refused.
    if (port.empty() || port.size() > PORT_DIGITS || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long number = std::stol(port);
    return number >= 1 && number <= PORT_MAX;
}

bool valid_host(const std::string& host, bool bracketed) {
    if (host.empty()) return false;
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        // Brackets admit the colons of an IPv6 address, the dots of an embedded IPv4 one and the %
        // before a zone. Only the characters are checked, not whether they form an address.
        bool ok = bracketed ? (std::isalnum(u) || c == ':' || c == '.' || c == '%')
                            : (std::isalnum(u) || c == '-' || c == '.' || c == '_');
        if (!ok) return false;
    }
    return true;
}

// The controlling terminal as the kernel names it: field 7 of /proc/self/stat.
bool controlling_terminal(dev_t* device) {
    std::FILE* f = std::fopen("/proc/self/stat", "re");
    if (f == nullptr) return false;
    char text[1024] = {};
    size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[got] = '\0';
    const char* after_name = nullptr;
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last ')' in the text.
    for (const char* p = text; *p != '\0'; ++p)
        if (*p == ')') after_name = p + 1;
    int tty_nr = 0;
    // Skips state, parent, process group and session to reach the terminal. Suppressed fields do
    // not count towards sscanf's result, hence 1. A terminal number of 0 means the process has no
    // controlling terminal.
    if (after_name == nullptr || std::sscanf(after_name, " %*c %*d %*d %*d %d", &tty_nr) != 1 || tty_nr == 0)
        return false;
    // The major number is in bits 8 to 19; the minor is split between bits 0 to 7 and 20 to 31.
    // For example, 34817 is 0x8801: major 0x88, which is 136, and minor 1.
    unsigned major_number = (static_cast<unsigned>(tty_nr) >> 8) & 0xFFF;
    unsigned minor_number = (static_cast<unsigned>(tty_nr) & 0xFF) | ((static_cast<unsigned>(tty_nr) >> 12) & 0xFFF00);
    *device = makedev(major_number, minor_number);
    return true;
}

bool same_terminal(int fd, dev_t device) {
    struct stat st{};
    // Compares the device number, not a path, so two names for one terminal still match.
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

std::string file_text(const std::string& path) {
    // A file that cannot be opened yields empty text, so the caller's loops simply find no console
    // in it.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the console the kernel calls `name` (a device under `devices`) is the device with
// number `device`; stat() follows the links on both sides.
bool console_named(const std::string& name, const ConsoleSources& sources, dev_t device) {
    const std::string path = sources.devices + "/" + name;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

// A line of /proc/consoles: its name and, in its last field, MAJOR:MINOR.
bool listed_console(const std::string& line, const ConsoleSources& sources, dev_t device, std::string* name) {
    std::istringstream fields(line);
    std::string field, last;
    if (!(fields >> *name)) return false;
    while (fields >> field) last = field;
    unsigned major_number = 0, minor_number = 0;
    char end = 0;
    // The trailing %c must stay unmatched: "4:64" converts two items and is taken, "4:64x"
    // converts three and is not. A line whose last field is no number pair falls back to looking
    // up the name.
    if (std::sscanf(last.c_str(), "%u:%u%c", &major_number, &minor_number, &end) == 2 &&
        makedev(major_number, minor_number) == device)
        return true;
    return console_named(*name, sources, device);
}
}  // namespace

bool device_is_system_console(const std::string& path, std::string* reason, const ConsoleSources& sources) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    std::string name;
    // The fixed number is tried first, and both loops below stop once console is set, so the
    // reason names the first source that matched.
    bool console = st.st_rdev == makedev(CONSOLE_MAJOR, CONSOLE_MINOR);
    std::string where = "/dev/console";
    std::istringstream lines(file_text(sources.consoles));
    for (std::string line; !console && std::getline(lines, line);)
        if (listed_console(line, sources, st.st_rdev, &name)) {
            console = true;
            where = name + " in " + sources.consoles;
        }
    std::istringstream active(file_text(sources.active));
    while (!console && active >> name)
        if (console_named(name, sources, st.st_rdev)) {
            console = true;
            where = name + " in " + sources.active;
        }
    if (console) *reason = path + " is a system console (" + where + ")";
    return console;
}

bool split_host_port(const std::string& address, std::string* host, std::string* port) {
    size_t colon;
    bool bracketed = !address.empty() && address[0] == '[';
    if (bracketed) {
        // For "[::1]:23" the bracket closes at index 4, the host is "::1" and the port starts
        // after the colon at 5. "[::1]" alone ends at the bracket and is refused.
        size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        *host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        // An IPv6 address without brackets fails through this first colon: "fe80::1:23" leaves
        // ":1:23" as the port, which is not all digits. Both outputs are already written when
        // validation fails, so use them only on true.
        colon = address.find(':');
        if (colon == std::string::npos) return false;
        *host = address.substr(0, colon);
    }
    *port = address.substr(colon + 1);
    return valid_host(*host, bracketed) && valid_port(*port);
}

bool parse_com_target(const std::string& text, ComTarget* target, std::string* error) {
    if (text.empty()) {
        *error = "an empty target";
        return false;
    }
    std::string scheme;
    // Schemes are tried before anything else, so a mistyped one is reported with the known list
    // instead of being opened as a device path.
    if (scheme_of(text, &scheme)) {
        for (const Scheme& s : SCHEMES) {
            if (scheme != s.name) continue;
            target->kind = s.kind;
            target->address = text.substr(scheme.size() + SCHEME_MARK.size());
            std::string host, port;
            if (!split_host_port(target->address, &host, &port)) {
                *error = "'" + text + "' is not " + s.name + "://HOST:PORT (PORT 1 to 65535, an IPv6 HOST in [])";
                return false;
            }
            return true;
        }
        std::string known;
        for (const Scheme& s : SCHEMES) known += (known.empty() ? "" : ", ") + std::string(s.name) + "://";
        *error = "'" + text + "': unknown scheme '" + scheme + "' (known: " + known + ")";
        return false;
    }
    if (text == MODEM_NAME) {
        target->kind = TargetKind::modem;
        target->address.clear();
        return true;
    }
    // The colon is part of the comparison, so "simple" remains a device path. "sim" and "sim:"
    // both give an empty address, and "sim:abc" gives "abc".
    if (text == SIM_NAME || text.compare(0, SIM_NAME.size() + 1, SIM_NAME + ":") == 0) {
        target->kind = TargetKind::sim;
        target->address = text.size() > SIM_NAME.size() ? text.substr(SIM_NAME.size() + 1) : "";
        return true;
    }
    // Whatever is left is taken as a path; whether it exists is not checked here.
    target->kind = TargetKind::device;
    target->address = text;
    return true;
}

bool device_is_own_terminal(const std::string& path, std::string* reason) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    dev_t own = 0;
    // /dev/tty has a device number of its own, which differs from that of the terminal behind it,
    // so it needs a separate test. The value in own is read only after controlling_terminal has
    // filled it.
    if (st.st_rdev == makedev(TTY_ALIAS_MAJOR, TTY_ALIAS_MINOR) || (controlling_terminal(&own) && st.st_rdev == own)) {
        *reason = path + " is this program's own terminal";
        return true;
    }
    // Standard input or output may be redirected to a terminal other than the controlling one.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (!same_terminal(fd, st.st_rdev)) continue;
        *reason = path + (fd == STDIN_FILENO ? " is standard input" : " is standard output");
        return true;
    }
    return false;
}

// A device or a server that cannot be had is still a line: one with nothing on it, whose
// reason the user reads on stderr once the terminal is back.
std::unique_ptr<Line> open_linux_line(const ComTarget& target, const LineOptions& options, std::string* error) {
    (void)error;
    // The split result is not checked, so the address must be one parse_com_target accepted. Any
    // kind other than rfc2217 has its address used as a device path below.
    if (target.kind == TargetKind::rfc2217) {
        std::string host, port;
        split_host_port(target.address, &host, &port);
        return std::make_unique<Rfc2217Line>(host, port, options.com);
    }
    // The PC's own port that is this terminal or the system's console (a serial console on
    // /dev/ttyS0): nothing attached.
    std::string reason;
    // Both tests run before a TtyLine is created for the path. Each writes the reason only when it
    // returns true, so the note carries the one that matched.
    if (device_is_own_terminal(target.address, &reason) ||
        device_is_system_console(target.address, &reason, options.consoles)) {
        line_note(reason + "; the port had nothing attached");
        return std::make_unique<NullLine>();
    }
    return std::make_unique<TtyLine>(target.address);
}
