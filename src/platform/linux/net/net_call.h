// src/platform/linux/net/net_call.h — the network modem's far end: the dial looked up in the phone
// book (or one fixed address), then a TCP connection, with TLS where the address asks for it.
// A number's URLs are tried in order, and each address of a name in turn, every attempt with a
// time of its own so that a silent one leaves the rest of S7 to the next.
// Nothing here blocks: the name is resolved in the background, the connection and the
// handshake move on as the machine's poll() finds the socket ready, and the bytes pass
// through fixed buffers.
#pragma once
#include <netdb.h>

#include <cstdint>
#include <functional>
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
    void descriptor_readable() { socket_readable_ = true; }   // poll() found poll_descriptor() readable

    bool up() const { return state_ == State::up; }
    bool connection_made() const { return connection_made_; }   // in this dial, before any TLS
    bool up_with_tls() const { return up() && tls_ != nullptr; }
    void set_character_time(Nanos t) { character_time_ = t; }   // the line's, to tell when it falls quiet
    // Where S7 is read at each dial (the modem's register); 50 s without one.
    void carrier_wait_from(std::function<int()> seconds) { carrier_wait_s_ = std::move(seconds); }

private:
    enum class State { idle, failing, resolving, connecting, handshaking, up };
    static constexpr size_t READ_CHUNK = 1024;
    static constexpr size_t OUT_BYTES = 8192;

    void start_target(Nanos at);
    void start_resolve(Nanos at);
    void resolved(Nanos at, CallEvents& events);
    void connect_next(Nanos at, CallEvents& events);
    bool more_to_try() const;
    Nanos attempt_deadline(Nanos at) const;
    void try_next(Nanos at, CallEvents& events, const std::string& why, const std::string& alone);
    void attempt_timed_out(Nanos at, CallEvents& events);
    void note_earlier_failures();
    void finish_connect(Nanos at, CallEvents& events);
    void step_handshake(Nanos at, CallEvents& events);
    void exchange(Nanos at, CallEvents& events);
    bool flush(std::string* error);
    Nanos flush_due() const;             // when the bytes the program wrote go out, or NEVER
    Nanos batch_due() const;             // when the batch being gathered has held its share
    void send_held(Nanos at);
    void pause_reading(Nanos at);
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
    std::vector<NetAddress> targets_;    // the number's URLs, in order
    size_t target_at_ = 0;
    NetAddress target_;
    std::string name_;                   // tcp://HOST:PORT, for messages
    std::string number_;                 // as shown
    std::string attempt_name_;           // the URL and the address being tried
    std::vector<std::string> tried_;     // each attempt that failed, and why
    std::function<int()> carrier_wait_s_;
    Nanos dial_deadline_ = NEVER;        // S7 after the dial
    Nanos attempt_started_ = 0;
    Nanos attempt_deadline_ = NEVER;
    std::string failure_;                // why the dial fails, for State::failing
    std::string failure_why_;            // the same without the URL, for the list of attempts
    std::string pending_failure_;        // a send that failed, told at the next look
    Nanos fail_at_ = NEVER;
    Nanos resolve_poll_at_ = NEVER;
    Nanos quiet_until_ = 0;              // the end of a flooding carrier's pause
    bool socket_readable_ = false;       // poll() found it readable since the last read
    bool reading_paused_ = false;        // the modem was full: the socket is out of the epoll set

    struct Lookup;
    std::unique_ptr<Lookup> lookup_;     // the background name lookup, while it runs
    std::vector<std::unique_ptr<Lookup>> abandoned_;   // cancelled too late: freed once they end
    struct addrinfo* addresses_ = nullptr;
    struct addrinfo* next_address_ = nullptr;

    std::unique_ptr<TlsSession> tls_;
    unsigned char in_[READ_CHUNK];
    unsigned char out_[OUT_BYTES];
    size_t out_count_ = 0;
    Nanos held_since_ = NEVER;           // the oldest byte in out_ came then
    Nanos last_out_at_ = 0;
    Nanos retry_at_ = 0;                 // the socket took only part: not again before this
    Nanos character_time_ = NANOS_PER_SECOND / 960;   // 9600 8N1 until the line says
    bool lost_bytes_noted_ = false;
};
