// src/platform/linux/net/net_call.h — the network modem's far end: the dial looked up in the phone
// book (or one fixed address), then a TCP connection, with TLS where the address asks for it.
// Nothing here blocks: the name is resolved in the background, the connection and the
// handshake move on as the machine's poll() finds the socket ready, and the bytes pass
// through fixed buffers.
#pragma once
#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/modem/modem.h"
#include "platform/linux/net/net_address.h"
#include "platform/linux/net/phonebook.h"
#include "tls/tls.h"

struct NetCallSetup {
    bool fixed = false;                  // every dial reaches `address`, whatever the number
    NetAddress address;
    const Phonebook* book = nullptr;     // otherwise the number is looked up here
    const TlsClientContext* tls = nullptr;     // for tls:// addresses
    int com = 0;                         // the COM port, for the trace
};

class NetCall : public FarEnd {
public:
    explicit NetCall(const NetCallSetup& setup);
    ~NetCall() override;
    NetCall(const NetCall&) = delete;
    NetCall& operator=(const NetCall&) = delete;

    void dial(Nanos at, const std::string& number) override;
    void send(Nanos at, uint8_t byte) override;
    void hang_up(Nanos at, const char* reason) override;
    void advance(Nanos to, CallEvents& events) override;
    Nanos next_event() const override;
    int poll_descriptor() override { return epoll_fd_; }

    bool up() const { return state_ == State::up; }
    bool connection_made() const { return connection_made_; }   // in this dial, before any TLS

private:
    enum class State { idle, failing, resolving, connecting, handshaking, up };
    static constexpr size_t READ_CHUNK = 1024;
    static constexpr size_t OUT_BYTES = 8192;

    void start_resolve(Nanos at);
    void resolved(Nanos at, CallEvents& events);
    void connect_next(Nanos at, CallEvents& events, const std::string& last_error);
    void finish_connect(Nanos at, CallEvents& events);
    void step_handshake(Nanos at, CallEvents& events);
    void exchange(Nanos at, CallEvents& events);
    bool flush(std::string* error);
    void fail(Nanos at, CallEvents& events, const std::string& reason, bool clean_close = false);
    void watch(uint32_t events);
    void close_socket();
    void release_lookup();
    void note(Nanos at, const std::string& text);

    NetCallSetup setup_;
    int epoll_fd_ = -1;
    int fd_ = -1;
    State state_ = State::idle;
    bool connection_made_ = false;
    NetAddress target_;
    std::string name_;                   // tcp://HOST:PORT, for messages
    std::string failure_;                // why the dial fails, for State::failing
    std::string pending_failure_;        // a send that failed, told at the next look
    Nanos fail_at_ = NEVER;
    Nanos resolve_poll_at_ = NEVER;
    Nanos quiet_until_ = 0;              // the socket was empty when last asked, before this

    struct Lookup;
    std::unique_ptr<Lookup> lookup_;     // the background name lookup, while it runs
    std::vector<std::unique_ptr<Lookup>> abandoned_;   // cancelled too late: freed once they end
    struct addrinfo* addresses_ = nullptr;
    struct addrinfo* next_address_ = nullptr;

    std::unique_ptr<TlsSession> tls_;
    unsigned char in_[READ_CHUNK];
    unsigned char out_[OUT_BYTES];
    size_t out_count_ = 0;
    bool lost_bytes_noted_ = false;
};
