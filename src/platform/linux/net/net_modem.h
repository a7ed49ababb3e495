// src/platform/linux/net/net_modem.h — `--comN modem`, `tcp://HOST:PORT`, `tls://HOST:PORT`: the
// Hayes modem with a network call behind it, as a COM port's line.
#pragma once
#include <memory>
#include <string>

#include "platform/modem/modem.h"
#include "platform/linux/lines/com_target.h"
#include "platform/linux/net/net_call.h"

// The modem a network line powers up as: what a desk modem does out of the box.
ModemProfile net_modem_profile();

class NetModemLine : public ForwardingLine, private ModemObserver {
public:
    explicit NetModemLine(const NetCallSetup& setup);
    ~NetModemLine() override;
    void settings(Nanos at, const LineSettings& s) override;
    void descriptor_readable() override { call_.descriptor_readable(); }

private:
    void command(Nanos at, const std::string& line, bool refused) override;
    void result(Nanos at, const std::string& text) override;
    void call_ended(Nanos at, const char* reason) override;

    NetCall call_;
    HayesModem modem_;
    int com_;
};

// The launcher's options for the network modem.
struct NetModemOptions {
    std::string phonebook;   // --phonebook FILE; not given: the default places
    bool phonebook_given = false;
    TlsOptions tls;          // --ca, --cert, --key, --insecure
};

// What every network COM port of a run shares.
struct NetModemShared {
    Phonebook book;
    std::unique_ptr<TlsClientContext> tls;
};

constexpr int NET_SETUP_USAGE = 64;         // a phone book that is missing or malformed
constexpr int NET_SETUP_UNAVAILABLE = 69;   // TLS files that cannot be used

bool net_modem_target(TargetKind kind);
// Loads what the targets need (`with_modem`: some port is `modem`; `with_tls`: some is tls://);
// false with the reason and the exit status.
bool net_modem_prepare(const NetModemOptions& options, bool with_modem, bool with_tls, NetModemShared* shared,
                       std::string* error, int* status);
// The far end a network COM port dials (com 1 to 4), for its line or for a check's one call.
NetCallSetup net_call_setup(const ComTarget& target, int com, const NetModemShared& shared);
std::unique_ptr<Line> open_net_modem(const ComTarget& target, int com, const NetModemShared& shared);
