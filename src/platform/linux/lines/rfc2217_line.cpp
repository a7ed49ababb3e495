// src/platform/linux/lines/rfc2217_line.cpp — the RFC 2217 client over a non-blocking TCP socket.
#include "platform/linux/lines/rfc2217_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/lines/trace.h"
#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/terminal/terminal.h"

namespace {
constexpr const char* SCHEME = "rfc2217://";
// How long data waits for the server to agree to COM-PORT-OPTION, so that the settings reach
// the port before the first byte does; a server that says nothing by then gets the data anyway.
constexpr Nanos SETTLE_WAIT = 2 * NANOS_PER_SECOND;
constexpr size_t READ_CHUNK = 512;
constexpr int READS_A_CALL = 16;   // 8 KiB: more than the 8250 takes in a tick at any speed
constexpr Nanos CONNECT_WAIT = 10 * NANOS_PER_SECOND;   // a host that never answers is no port
constexpr int CLOSE_WAIT_MS = 2000;
constexpr int CLOSE_POLL_MS = 50;
constexpr int SLOTS = 4;   // one a COM port
constexpr size_t OUTPUT_ROOM = 256;   // more than the longest burst one call adds: the settings

// What a signal handler may touch to drop DTR on a crash: the descriptor, and whether the
// stream stands between two telnet commands on a port that takes COM-PORT-OPTION.
struct OpenConnection {
    volatile int fd = -1;
    volatile bool may_send = false;
};
OpenConnection connections[SLOTS];
const uint8_t DTR_OFF[] = {TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SET_CONTROL, CONTROL_DTR_OFF, TELNET_IAC, TELNET_SE};

void hang_up_connections() {
    for (OpenConnection& c : connections)
        if (c.fd >= 0 && c.may_send) send(c.fd, DTR_OFF, sizeof DTR_OFF, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int claim_connection_slot() {
    static bool registered = false;
    if (!registered) {
        terminal_on_signal_end(hang_up_connections);
        registered = true;
    }
    for (int i = 0; i < SLOTS; ++i)
        if (connections[i].fd < 0) {
            connections[i].may_send = false;
            return i;
        }
    return -1;
}
}  // namespace

namespace {
// What a Hayes modem answers, in words or as a number: the server passes the modem's own talk.
bool modem_result(const std::string& line) {
    static const char* const results[] = {"OK",    "CONNECT", "RING",      "NO CARRIER", "ERROR",      "NO DIALTONE",
                                          "BUSY",  "NO ANSWER", "RINGING", "DELAYED",    "BLACKLISTED", "NO DIAL TONE"};
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return true;
    for (const char* result : results)
        if (line.compare(0, std::strlen(result), result) == 0) return true;
    return false;
}

// The modem echoing what the program typed (AT..., A/).
bool modem_command_echo(const std::string& line) {
    return line.empty() || ((line[0] == 'A' || line[0] == 'a') && line.size() >= 2 &&
                            (line[1] == 'T' || line[1] == 't' || line[1] == '/'));
}
}  // namespace

void rfc2217_lines_hang_up() { hang_up_connections(); }

Rfc2217Line::Rfc2217Line(const std::string& host, const std::string& port, int com)
    : name_(std::string(SCHEME) + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port), com_(com) {
    connect_to(host, port);
}

Rfc2217Line::~Rfc2217Line() {
    if (dropped_ > 0)
        line_note(name_ + ": " + std::to_string(dropped_) + " bytes from the server were dropped, more than the port could hold");
    if (slot_ >= 0) connections[slot_].fd = -1;
    if (fd_ < 0) return;
    // Ended by a signal from outside: DTR goes down so that no call stays up.
    if (signal_stop_requested() != 0 && state_ == State::open && options_.com_port_agreed())
        com_port_control(CONTROL_DTR_OFF, &out_);
    // What the program wrote last (EOT, the hang-up) goes out before the connection closes, if
    // the server takes it within a short while: a stuck peer never holds up the end.
    for (int waited = 0; fd_ >= 0 && !out_.empty() && waited < CLOSE_WAIT_MS; waited += CLOSE_POLL_MS) {
        flush();
        struct pollfd p = {fd_, POLLOUT, 0};
        if (!out_.empty()) poll(&p, 1, CLOSE_POLL_MS);
    }
    if (fd_ >= 0) close(fd_);
}

void Rfc2217Line::connect_to(const std::string& host, const std::string& port) {
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (error != 0) {
        fail(std::string("cannot find ") + host + ": " + gai_strerror(error));
        return;
    }
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Address address{};
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        address.family = a->ai_family;
        addresses_.push_back(address);
    }
    freeaddrinfo(found);
    slot_ = claim_connection_slot();
    out_.reserve(OUTPUT_HOLD + OUTPUT_ROOM);
    scratch_.reserve(OUTPUT_ROOM);
    options_.start(&out_);
    try_next_address("no address");
}

// "localhost" is often ::1 first while the server listens on 127.0.0.1 alone: each address the
// name has is tried in turn before the port counts as dead.
void Rfc2217Line::try_next_address(const std::string& last_error) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    std::string reason = last_error;
    while (next_address_ < addresses_.size()) {
        const Address& a = addresses_[next_address_++];
        fd_ = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            reason = std::strerror(errno);
            continue;
        }
        // Each byte leaves when the 8250 model lets it go: no coalescing on top of that.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, reinterpret_cast<const struct sockaddr*>(&a.storage), a.length) == 0 || errno == EINPROGRESS) {
            publish();
            return;
        }
        reason = std::strerror(errno);
        close(fd_);
        fd_ = -1;
    }
    fail("cannot connect: " + reason);
}

void Rfc2217Line::fail(const std::string& reason) {
    if (state_ == State::dead) return;
    say_server_text();   // what it said before it went: most often why
    line_note(name_ + ": " + reason + "; the port had no signals from then on");
    state_ = State::dead;
    msr_ = 0;
    held_.clear();
    held_bytes_ = 0;
    out_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    publish();
}

// Tells the signal-safe hang-up where the connection stands.
void Rfc2217Line::publish() {
    if (slot_ < 0) return;
    connections[slot_].may_send = false;
    connections[slot_].fd = fd_;
    connections[slot_].may_send = fd_ >= 0 && state_ == State::open && options_.com_port_agreed() && out_.empty();
}

void Rfc2217Line::pump(Nanos now) {
    now_ = now;
    if (state_ == State::connecting) finish_connect(now);
    if (state_ == State::dead || state_ == State::connecting) return;
    read_socket(now);
    if (state_ == State::negotiating && (options_.com_port_agreed() || options_.com_port_refused() || now >= settle_by_))
        settle(now);
    flush();
    watch_output(now);
    publish();
}

void Rfc2217Line::watch_output(Nanos now) {
    if (state_ == State::dead) return;
    if (out_.empty()) {
        output_stuck_since_ = NEVER;
        return;
    }
    if (output_stuck_since_ == NEVER) output_stuck_since_ = now;
    if (out_.size() > OUTPUT_HOLD)
        fail("the server left over " + std::to_string(OUTPUT_HOLD / 1024) + " KiB of what was sent unread");
    else if (now - output_stuck_since_ > OUTPUT_STALL)
        fail("the server did not take what was sent within " + std::to_string(OUTPUT_STALL / NANOS_PER_SECOND) + " s");
}

void Rfc2217Line::keep(Nanos at, uint8_t byte) {
    if (received_count_ == RECEIVE_HOLD) {
        ++dropped_;
        return;
    }
    received_[(received_head_ + received_count_++) % RECEIVE_HOLD] = Arrival{at, byte};
}

void Rfc2217Line::finish_connect(Nanos now) {
    if (settle_by_ == NEVER) settle_by_ = now + CONNECT_WAIT;
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) {
        if (now >= settle_by_) fail("no answer from the host");
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        try_next_address(std::strerror(error));
        return;
    }
    state_ = State::negotiating;
    settle_by_ = now + SETTLE_WAIT;
}

// A bounded read a call: a server that sends as fast as it is read must not hold the program
// here for ever.
void Rfc2217Line::read_socket(Nanos now) {
    uint8_t chunk[READ_CHUNK];
    for (int reads = 0; reads < READS_A_CALL; ++reads) {
        ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got == 0) {
            fail("the server closed the connection");
            return;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) fail(std::string("connection lost: ") + std::strerror(errno));
            return;
        }
        TelnetEvent e;
        for (ssize_t i = 0; i < got && state_ != State::dead; ++i)
            if (decoder_.feed(chunk[i], &e)) event(e, now);
    }
}

void Rfc2217Line::event(const TelnetEvent& e, Nanos now) {
    switch (e.kind) {
    case TelnetEvent::Kind::data:
        if (watching_text_) watch_for_text(e.byte);
        keep(now, e.byte);
        break;
    case TelnetEvent::Kind::option: options_.received(e.byte, e.option, &out_); break;
    case TelnetEvent::Kind::sub:
        if (e.option == OPTION_COM_PORT && !e.overflow && e.length >= 2 &&
            e.payload[0] == CPO_SERVER + CPO_NOTIFY_MODEMSTATE)
            msr_ = modem_state_msr(e.payload[1]);
        break;   // the server's echoes of our settings and line-state notices change nothing here
    }
}

void Rfc2217Line::watch_for_text(uint8_t byte) {
    if (byte == '\r' || byte == '\n') {
        const std::string line(text_, text_count_);
        text_count_ = 0;
        if (modem_result(line)) watching_text_ = false;
        else if (!modem_command_echo(line)) say_server_text(line);
        return;
    }
    if (byte < ' ' || byte > '~') {
        watching_text_ = false;   // noise or a binary peer: not words to tell
        return;
    }
    text_[text_count_++] = static_cast<char>(byte);
    if (text_count_ == SERVER_TEXT_MOST) say_server_text(std::string(text_, text_count_));
}

void Rfc2217Line::say_server_text() {
    if (watching_text_ && text_count_ > 0) say_server_text(std::string(text_, text_count_));
}

void Rfc2217Line::say_server_text(const std::string& text) {
    watching_text_ = false;
    line_note(name_ + ": the serial server said: " + text);
    trace_eventf(now_, com_, "the serial server said: %s", text.c_str());
}

// The server has answered COM-PORT-OPTION, or had its time: what the program did meanwhile
// goes out in order, the port's commands first asking for the modem lines and no flow control.
void Rfc2217Line::settle(Nanos) {
    state_ = State::open;
    bool agreed = options_.com_port_agreed();
    if (agreed) {
        const uint8_t mask = MODEMSTATE_WATCHED;
        com_port_command(CPO_SET_MODEMSTATE_MASK, &mask, 1, &out_);
        com_port_control(CONTROL_NO_FLOW, &out_);
    } else {
        line_note(name_ + ": the server does not take COM-PORT-OPTION; the line settings, DTR, RTS and the "
                  "break were not sent and CTS, DSR and DCD read as off");
    }
    for (const Outgoing& o : held_)
        if (agreed || !o.command) out_.insert(out_.end(), o.bytes.begin(), o.bytes.end());
    held_.clear();
    held_bytes_ = 0;
}

// What the program sends goes into the socket's queue, whose room is kept from the start: once
// the port is open, nothing here takes memory per byte.
void Rfc2217Line::queue(bool command, const Bytes& bytes) {
    if (state_ == State::dead) return;
    if (state_ != State::open) {
        held_bytes_ += bytes.size();
        if (held_bytes_ > OUTPUT_HOLD)
            fail("the server did not answer while " + std::to_string(OUTPUT_HOLD / 1024) + " KiB waited to be sent");
        else
            held_.push_back(Outgoing{command, bytes});
    } else if (!command || options_.com_port_agreed())
        out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Rfc2217Line::flush() {
    size_t sent_total = 0;
    while (fd_ >= 0 && sent_total < out_.size()) {
        ssize_t sent = send(fd_, out_.data() + sent_total, out_.size() - sent_total, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            out_.clear();
            fail(std::string("connection lost: ") + std::strerror(errno));
            return;
        }
        sent_total += static_cast<size_t>(sent);
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent_total));
}

void Rfc2217Line::settings(Nanos at, const LineSettings& s) {
    Bytes& b = scratch_;
    b.clear();
    com_port_settings(s, &b);
    queue(true, b);
    pump(at);
}

void Rfc2217Line::control(Nanos at, bool dtr, bool rts) {
    Bytes& b = scratch_;
    b.clear();
    if (!control_sent_ || dtr != dtr_) com_port_control(dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF, &b);
    if (!control_sent_ || rts != rts_) com_port_control(rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF, &b);
    control_sent_ = true;
    dtr_ = dtr;
    rts_ = rts;
    queue(true, b);
    pump(at);
}

void Rfc2217Line::line_break(Nanos at, bool on) {
    Bytes& b = scratch_;
    b.clear();
    com_port_control(on ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF, &b);
    queue(true, b);
    pump(at);
}

void Rfc2217Line::transmit(Nanos at, uint8_t byte) {
    Bytes& b = scratch_;
    b.clear();
    telnet_escape(&byte, 1, &b);
    queue(false, b);
    pump(at);
}

bool Rfc2217Line::receive(Nanos until, uint8_t* byte, Nanos* arrived) {
    if (received_count_ == 0) pump(until);
    if (received_count_ == 0 || received_[received_head_].at > until) return false;
    *arrived = received_[received_head_].at;
    *byte = received_[received_head_].byte;
    received_head_ = (received_head_ + 1) % RECEIVE_HOLD;
    --received_count_;
    return true;
}

uint8_t Rfc2217Line::modem_status(Nanos at) {
    pump(at);
    return msr_;
}

Nanos Rfc2217Line::next_event(Nanos after) {
    if (state_ == State::negotiating || (state_ == State::connecting && settle_by_ != NEVER))
        return settle_by_ > after ? settle_by_ : after;
    return NEVER;
}
