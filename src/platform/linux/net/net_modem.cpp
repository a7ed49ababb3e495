// src/platform/linux/net/net_modem.cpp — the network modem's line and its trace.
#include "platform/linux/net/net_modem.h"

#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/lines/trace.h"

namespace {
constexpr int S7_REGISTER = 7;   // seconds from the dial to giving up on a carrier
}  // namespace

ModemProfile net_modem_profile() {
    ModemProfile p;
    p.dsr = SignalRule::always;   // DSR while the modem is on (&S0)
    p.dsr_delay = 0;
    p.cts = SignalRule::follows;  // CTS follows RTS: nothing holds the PC back
    p.cts_delay = 0;
    p.hang_up_delay = 0;          // the connection is gone at once
    p.echo = true;
    p.results = true;
    p.seven_bit_wire = true;
    return p;
}

NetModemLine::NetModemLine(const NetCallSetup& setup)
    : ForwardingLine(&modem_), call_(setup), modem_(net_modem_profile(), &call_, false), com_(setup.com) {
    modem_.set_observer(this);
    call_.carrier_wait_from([this] { return modem_.s_register(S7_REGISTER); });
}

NetModemLine::~NetModemLine() {
    uint64_t dropped = modem_.bytes_dropped();
    if (dropped > 0)
        line_note("the network modem on COM" + std::to_string(com_) + ": " + std::to_string(dropped) +
                  " bytes from the carrier were dropped, more than the port could hold");
}

void NetModemLine::settings(Nanos at, const LineSettings& s) {
    call_.set_character_time(character_time(s));
    modem_.settings(at, s);
}

// A command the modem took is the program's own text; a refused line may be claim data that
// reached command mode after the call ended, so it is told by its length only.
void NetModemLine::command(Nanos at, const std::string& line, bool refused) {
    if (refused)
        trace_eventf(at, com_, "modem refused a command line of %zu bytes", line.size());
    else
        trace_eventf(at, com_, "modem command '%s'", line.c_str());
}

void NetModemLine::result(Nanos at, const std::string& text) { trace_eventf(at, com_, "modem result %s", text.c_str()); }

void NetModemLine::call_ended(Nanos at, const char* reason) { trace_eventf(at, com_, "modem call ended: %s", reason); }

bool net_modem_target(TargetKind kind) {
    return kind == TargetKind::modem || kind == TargetKind::tcp || kind == TargetKind::tls;
}

bool net_modem_prepare(const NetModemOptions& options, bool with_modem, bool with_tls, NetModemShared* shared,
                       std::string* error, int* status) {
    *status = NET_SETUP_USAGE;
    // An empty name is most often an unset variable: never the default places in its stead.
    if (options.phonebook_given && options.phonebook.empty()) {
        *error = "--phonebook: the file name is empty";
        return false;
    }
    if (with_modem) {
        std::string path = options.phonebook;
        std::vector<std::string> looked_in;
        if (path.empty()) path = default_phonebook_path(&looked_in);
        if (path.empty()) {
            *error = "--com modem: no phone book (looked for";
            for (const std::string& p : looked_in) *error += " " + p;
            *error += "); give one with --phonebook FILE";
            return false;
        }
        std::string why;
        if (!load_phonebook(path, &shared->book, &why)) {
            *error = "phone book " + why;
            return false;
        }
        for (const PhonebookEntry& e : shared->book.entries)
            for (const NetAddress& a : e.addresses) with_tls = with_tls || a.tls;
    }
    // Said at the end of every run, whatever the run did, so that it is never forgotten.
    if (options.tls.insecure)
        line_note("--insecure: the carrier's TLS certificate was NOT verified; anyone on the way could have read the claims");
    if (!with_tls) return true;
    shared->tls = TlsClientContext::create(options.tls, error);
    *status = NET_SETUP_UNAVAILABLE;
    return shared->tls != nullptr;
}

NetCallSetup net_call_setup(const ComTarget& target, int com, const NetModemShared& shared) {
    NetCallSetup setup;
    setup.com = com;
    setup.tls = shared.tls.get();
    if (target.kind == TargetKind::modem) {
        setup.book = &shared.book;
    } else {
        setup.fixed = true;
        setup.address.tls = target.kind == TargetKind::tls;
        split_host_port(target.address, &setup.address.host, &setup.address.port);
    }
    return setup;
}

std::unique_ptr<Line> open_net_modem(const ComTarget& target, int com, const NetModemShared& shared) {
    return std::make_unique<NetModemLine>(net_call_setup(target, com, shared));
}
