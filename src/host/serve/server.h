// src/host/serve/server.h — the receiver: listeners, and calls spread over event loops (one a
// core by default), the store's commits on their own thread as one stream of transactions. No
// call waits on another's disk, and no stranger takes a caller's slot for long.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/call/call.h"
#include "host/net/net.h"
#include "host/serve/log.h"
#include "host/store/store.h"

// A practice dials once at a time; a few more allow for a call the line has not yet seen end.
constexpr int DEFAULT_CALLS_PER_PEER = 4;

// The receiver's settings: each loop reads them afresh for every call it takes.
struct ServeOptions {
    std::vector<std::string> listen;          // tcp://ADDR:PORT, tls://ADDR:PORT
    TlsFiles tls;
    TimeNs answer_delay = DEFAULT_ANSWER_DELAY;
    CallLimits limits;                        // limits.lone_cr: from the connection (or the TLS handshake) to the first byte
    int most_calls = 2000;                    // calls at once; more are refused
    int most_calls_per_peer = DEFAULT_CALLS_PER_PEER;   // of those, from one address or TLS subject
    TimeNs handshake_timeout = 10 * NS_PER_SECOND;      // the TLS handshake alone: not through by then, refused
    int threads = 0;                          // event loops; 0: one a core
    TimeNs stop_grace = 5 * NS_PER_SECOND;    // at a stop, for answers already owed
    TimeNs drain = 60 * NS_PER_SECOND;        // a drain lets the calls up go on this long, then stops
    bool proxy_protocol = false;              // a balancer's PROXY header (v1 or v2) before each call
    std::vector<Cidr> proxy_from;             // the balancers whose headers are believed; others are refused
    int peer_prefix6 = 64;                    // IPv6 callers share a slot count by this network
    std::string metrics;                      // tcp://ADDR:PORT of the metrics, or empty
};

struct ServeStats {
    uint64_t calls = 0, frames = 0, acknowledged = 0, batches = 0;
};

class Server {
public:
    Server(const ServeOptions& options, Store& store, Log& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool open(std::string& error);                          // binds every listener
    const std::vector<std::string>& listening() const;      // as bound, the ports filled in
    int run();                                              // until stopped or drained; 0, or 1 on a fault
    void stop();                                            // from any thread: the calls up are cut off
    // From any thread: no new call; those up go on for the options' drain, then stop() ends the
    // rest. run() returns as soon as the last has ended.
    void drain();
    // From any thread but a loop's: the listeners, certificate and key of `next` take the place of
    // the old for new calls, and those up go on untouched. False, with nothing changed, when a
    // file cannot be used or a new listener cannot be opened.
    bool reload(const ServeOptions& next, std::string& error);
    ServeStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
