// src/platform/linux/net/net_call.cpp — the network call: lookup, non-blocking connect, TLS
// handshake, then bytes both ways, each step moved on whenever the modem looks.
#include "platform/linux/net/net_call.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/lines/trace.h"

namespace {
// How often a name lookup in the background is asked whether it has ended.
constexpr Nanos LOOKUP_POLL = 5 * NANOS_PER_MS;
// How long a flooding carrier's socket is left alone once the modem is full: the modem and the
// 8250 then hold seconds of bytes at any line rate, so a pause this short loses nothing a PC
// that reads could have had.
constexpr Nanos FLOOD_PAUSE = 20 * NANOS_PER_MS;
// The program's bytes leave gathered as the 8250 shifts them out: a record (or a segment) holds
// what came within FLUSH_HOLD, and goes at once after a CR (a frame's end) or once the line has
// been quiet for QUIET_CHARACTERS character times. The carrier sees the same bytes at the same
// pace, within a few ms, in a tenth of the records at 9600 baud.
constexpr Nanos FLUSH_HOLD = 10 * NANOS_PER_MS;
constexpr int QUIET_CHARACTERS = 2;
constexpr uint8_t CR = 13;
// An attempt that is not the last has a quarter of S7, two seconds at least, for its connection
// and handshake; the last has what is left of S7, which the modem keeps.
constexpr int ATTEMPT_SHARE_OF_S7 = 4;
constexpr Nanos ATTEMPT_LEAST = 2 * NANOS_PER_SECOND;
constexpr int S7_WITHOUT_MODEM = 50;

std::string numeric_address(const struct addrinfo* a) {
    char host[NI_MAXHOST] = "?";
    getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return host;
}

// A dial string is told as it is only when it looks like one: claim bytes that reached command
// mode after a call dropped may hold a D and never appear in a message.
std::string shown_number(const std::string& number) {
    if (number.find_first_not_of("0123456789*#+,;!@WPTwpt ()-.") == std::string::npos) return number;
    return "(" + std::to_string(number.size()) + " characters that are no phone number)";
}

// What the book was searched for, where the dial string held dial modifiers (and may be shown).
std::string compared_as(const std::string& number) {
    if (number.find_first_of(",;!@WPTwpt") == std::string::npos || shown_number(number) != number) return "";
    return " (dialled as " + phonebook_number(number) + ")";
}
}  // namespace

struct NetCall::Lookup {
    std::string host, port;
    struct addrinfo hints{};
    struct gaicb request{};
};

NetCall::NetCall(const NetCallSetup& setup) : setup_(setup) {
    // The machine polls one descriptor that never changes: the sockets of each call come and go
    // inside it, and their errors are read here, not taken for a broken line.
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
}

NetCall::~NetCall() {
    // The run ended with the call up (a signal, an abort): the carrier gets what the program
    // wrote last, and hears the call end properly.
    if (state_ == State::up && out_count_ > 0) {
        std::string ignored;
        flush(&ignored);
    }
    if (state_ == State::up && tls_ != nullptr) tls_->close_notify();
    close_socket();
    release_lookup();
    if (epoll_fd_ >= 0) close(epoll_fd_);
    for (auto& orphan : abandoned_)
        if (gai_error(&orphan->request) == EAI_INPROGRESS) (void)orphan.release();   // still in use by the resolver
}

void NetCall::note(Nanos at, const std::string& text) { trace_event(at, setup_.com, text.c_str()); }

// --- the dial ---------------------------------------------------------------------------------

void NetCall::dial(Nanos at, const std::string& number) {
    close_socket();
    release_lookup();
    connection_made_ = false;
    number_ = shown_number(number);
    tried_.clear();
    targets_.clear();
    target_at_ = 0;
    int s7 = carrier_wait_s_ ? carrier_wait_s_() : S7_WITHOUT_MODEM;
    dial_deadline_ = at + static_cast<Nanos>(s7) * NANOS_PER_SECOND;
    if (setup_.fixed) {
        targets_.push_back(setup_.address);
    } else {
        const PhonebookEntry* entry = setup_.book != nullptr ? phonebook_find(*setup_.book, number) : nullptr;
        if (entry == nullptr) {
            state_ = State::failing;
            failure_ = "the number " + number_ + compared_as(number) + " is not in the phone book" +
                       (setup_.book != nullptr && !setup_.book->path.empty() ? " " + setup_.book->path : "");
            fail_at_ = at;
            return;
        }
        targets_ = entry->addresses;
    }
    start_target(at);
}

void NetCall::start_target(Nanos at) {
    target_ = targets_[target_at_];
    name_ = net_address_text(target_);
    attempt_name_ = name_;
    note(at, (target_at_ == 0 ? "calling " : "calling the next URL, ") + name_ + " for the number " + number_);
    if (target_.tls && setup_.tls == nullptr) {
        state_ = State::failing;
        failure_why_ = "no TLS context";
        failure_ = name_ + ": " + failure_why_;
        fail_at_ = at;
        return;
    }
    start_resolve(at);
}

void NetCall::start_resolve(Nanos at) {
    state_ = State::resolving;
    lookup_.reset(new Lookup);
    lookup_->host = target_.host;
    lookup_->port = target_.port;
    lookup_->hints.ai_family = AF_UNSPEC;
    lookup_->hints.ai_socktype = SOCK_STREAM;
    lookup_->hints.ai_flags = AI_ADDRCONFIG;
    if (net_host_is_literal(target_.host)) {
        // An address needs no lookup, and getting it cannot block.
        lookup_->hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        int failed = getaddrinfo(target_.host.c_str(), target_.port.c_str(), &lookup_->hints, &addresses_);
        lookup_.reset();
        if (failed != 0) {
            state_ = State::failing;
            failure_why_ = gai_strerror(failed);
            failure_ = name_ + ": " + failure_why_;
            fail_at_ = at;
            return;
        }
        next_address_ = addresses_;
        resolve_poll_at_ = at;   // connect at the next look
        return;
    }
    lookup_->request.ar_name = lookup_->host.c_str();
    lookup_->request.ar_service = lookup_->port.c_str();
    lookup_->request.ar_request = &lookup_->hints;
    struct gaicb* list[] = {&lookup_->request};
    int failed = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (failed != 0) {
        lookup_.reset();
        state_ = State::failing;
        failure_why_ = gai_strerror(failed);
        failure_ = name_ + ": " + failure_why_;
        fail_at_ = at;
        return;
    }
    resolve_poll_at_ = at + LOOKUP_POLL;
}

void NetCall::resolved(Nanos at, CallEvents& events) {
    if (lookup_ != nullptr) {
        int status = gai_error(&lookup_->request);
        if (status == EAI_INPROGRESS) {
            resolve_poll_at_ = at + LOOKUP_POLL;
            return;
        }
        addresses_ = lookup_->request.ar_result;
        lookup_.reset();
        if (status != 0) {
            try_next(at, events, gai_strerror(status), name_ + ": " + gai_strerror(status));
            return;
        }
        next_address_ = addresses_;
    }
    resolve_poll_at_ = NEVER;
    if (next_address_ == nullptr) {
        try_next(at, events, "no address", name_ + ": cannot connect: no address");
        return;
    }
    connect_next(at, events);
}

// The next address of the name; the caller has made sure there is one.
void NetCall::connect_next(Nanos at, CallEvents& events) {
    close_socket();
    const struct addrinfo* a = next_address_;
    next_address_ = a->ai_next;
    attempt_name_ = name_ + " (" + numeric_address(a) + ")";
    fd_ = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ >= 0) {
        // What the call gathers leaves when it sends it: no coalescing of the kernel's on top.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            state_ = State::connecting;
            attempt_started_ = at;
            attempt_deadline_ = attempt_deadline(at);
            struct epoll_event e{};
            e.events = EPOLLOUT;
            epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &e);
            finish_connect(at, events);
            return;
        }
    }
    std::string why = std::strerror(errno);
    try_next(at, events, why, name_ + ": cannot connect: " + why);
}

bool NetCall::more_to_try() const { return next_address_ != nullptr || target_at_ + 1 < targets_.size(); }

Nanos NetCall::attempt_deadline(Nanos at) const {
    if (!more_to_try()) return NEVER;
    Nanos share = (dial_deadline_ - at) / ATTEMPT_SHARE_OF_S7;
    Nanos deadline = at + (share > ATTEMPT_LEAST ? share : ATTEMPT_LEAST);
    return deadline < dial_deadline_ ? deadline : NEVER;
}

// One attempt gave no call: the name's next address, else the next URL; when none is left the
// call fails, with every attempt and its reason (`alone`, as it reads when there was one).
void NetCall::try_next(Nanos at, CallEvents& events, const std::string& why, const std::string& alone) {
    close_socket();
    attempt_deadline_ = NEVER;
    tried_.push_back(attempt_name_ + ": " + why);
    bool more = more_to_try();
    note(at, attempt_name_ + ": " + why + (more ? "; trying the next" : ""));
    if (next_address_ != nullptr) {
        connect_next(at, events);
        return;
    }
    if (more) {
        release_lookup();
        ++target_at_;
        start_target(at);
        return;
    }
    std::string reason = alone;
    if (tried_.size() > 1) {
        reason = "no carrier at any of " + std::to_string(tried_.size()) + " addresses:";
        for (const std::string& t : tried_) reason += " " + t + ";";
        reason.pop_back();
    }
    fail(at, events, reason);
}

void NetCall::attempt_timed_out(Nanos at, CallEvents& events) {
    char why[64];
    std::snprintf(why, sizeof why, "%s within %.1f s", state_ == State::connecting ? "no answer" : "no TLS answer",
                  static_cast<double>(at - attempt_started_) / NANOS_PER_SECOND);
    try_next(at, events, why, name_ + ": " + why);
}

void NetCall::finish_connect(Nanos at, CallEvents& events) {
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        try_next(at, events, std::strerror(error), name_ + ": cannot connect: " + std::strerror(error));
        return;
    }
    note(at, "connected to " + name_);
    connection_made_ = true;
    if (!target_.tls) {
        note(at, "no TLS: the user asked for tcp://");
        state_ = State::up;
        note_earlier_failures();
        watch(EPOLLIN);
        events.answered(at);
        return;
    }
    tls_ = setup_.tls->open_session(fd_, target_.host);
    state_ = State::handshaking;
    step_handshake(at, events);
}

void NetCall::step_handshake(Nanos at, CallEvents& events) {
    std::string error;
    switch (tls_->handshake(&error)) {
    case TlsStep::want_read: watch(EPOLLIN); return;
    case TlsStep::want_write: watch(EPOLLOUT); return;
    case TlsStep::failed: try_next(at, events, "TLS handshake failed: " + error, name_ + ": TLS handshake failed: " + error); return;
    case TlsStep::done: break;
    }
    attempt_deadline_ = NEVER;
    note(at, "TLS " + tls_->version() + " " + tls_->cipher() + ", the carrier is " + tls_->peer_subject());
    state_ = State::up;
    note_earlier_failures();
    watch(EPOLLIN);
    events.answered(at);
}

// A call that got through after addresses that failed says which on stderr at the end: a
// receiver of the carrier's is down, or a name has an address that answers nobody.
void NetCall::note_earlier_failures() {
    if (tried_.empty()) return;
    std::string text = attempt_name_ + " answered after";
    for (const std::string& t : tried_) text += " " + t + ";";
    text.pop_back();
    line_note(text);
}

// --- the call ---------------------------------------------------------------------------------

void NetCall::send(Nanos at, uint8_t byte) {
    if (state_ != State::up) return;
    if (out_count_ == OUT_BYTES) {
        // A carrier that takes nothing for this long has stopped: the program's time-outs end it.
        if (!lost_bytes_noted_) line_note(name_ + ": the carrier stopped reading; bytes were lost");
        lost_bytes_noted_ = true;
        return;
    }
    if (out_count_ == 0) held_since_ = at;
    out_[out_count_++] = byte;
    last_out_at_ = at;
    // A frame's end goes at once: its answer's time runs from its last byte. Otherwise the batch
    // goes with the last byte that falls within its hold, on that byte's own wake: a wake of the
    // batch's own would come a moment later for nothing.
    if (byte == CR || at + character_time_ > batch_due()) send_held(at);
}

Nanos NetCall::batch_due() const { return std::max(held_since_ + FLUSH_HOLD, retry_at_); }

Nanos NetCall::flush_due() const {
    if (out_count_ == 0) return NEVER;
    Nanos quiet = last_out_at_ + QUIET_CHARACTERS * std::max<Nanos>(character_time_, 1);
    return std::max(std::min(held_since_ + FLUSH_HOLD, quiet), retry_at_);   // a line fallen quiet
}

void NetCall::send_held(Nanos at) {
    std::string error;
    if (!flush(&error)) {
        pending_failure_ = name_ + ": connection lost: " + error;
        return;
    }
    // What the socket would not take yet is tried again a while later, not at every look.
    retry_at_ = out_count_ == 0 ? 0 : at + FLUSH_HOLD;
}

bool NetCall::flush(std::string* error) {
    size_t sent_total = 0;
    while (sent_total < out_count_) {
        size_t sent = 0;
        if (tls_ != nullptr) {
            TlsStep step = TlsStep::done;
            sent = tls_->write(out_ + sent_total, out_count_ - sent_total, &step, error);
            if (sent == 0 && step == TlsStep::failed) return false;
            if (sent == 0) break;
        } else {
            ssize_t n = ::send(fd_, out_ + sent_total, out_count_ - sent_total, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) {
                *error = std::strerror(errno);
                return false;
            }
            sent = static_cast<size_t>(n);
        }
        sent_total += sent;
    }
    std::memmove(out_, out_ + sent_total, out_count_ - sent_total);
    out_count_ -= sent_total;
    return true;
}

// What the program wrote goes out, and what came in is handed to the modem.
void NetCall::exchange(Nanos at, CallEvents& events) {
    std::string error;
    if (!pending_failure_.empty()) {
        error.swap(pending_failure_);
        fail(at, events, error);
        return;
    }
    if (at >= flush_due()) {
        send_held(at);
        if (!pending_failure_.empty()) {
            error.swap(pending_failure_);
            fail(at, events, error);
            return;
        }
    }
    // The socket is read only when poll() found it readable: the modem looks at every wake, far
    // more often than bytes come, and a read that finds nothing is a system call for nothing.
    // TLS may hold bytes it already took off the socket, which poll() cannot tell of.
    if (reading_paused_) {
        if (at < quiet_until_) return;
        reading_paused_ = false;
        socket_readable_ = true;   // what waited while the flood was left alone
        struct epoll_event e{};
        e.events = EPOLLIN;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &e);
    }
    if (!socket_readable_ && (tls_ == nullptr || !tls_->holds_bytes())) return;
    socket_readable_ = false;
    // What the modem can hold is read. Once it holds no more, a chunk is read and lost, as an
    // overrun would lose it, and the socket is left alone for a while: a carrier that floods
    // must neither keep the machine awake nor leave stale bytes queued ahead of fresh ones.
    while (state_ == State::up) {
        size_t room = events.room();
        size_t most = room == 0 || room > READ_CHUNK ? READ_CHUNK : room;
        size_t got = 0;
        if (tls_ != nullptr) {
            TlsStep step = TlsStep::done;
            got = tls_->read(in_, most, &step, &error);
            if (got == 0 && (step == TlsStep::want_read || step == TlsStep::want_write)) return;
            if (got == 0) {
                if (step == TlsStep::done)
                    fail(at, events, name_ + ": the carrier closed the connection" + (error.empty() ? "" : " " + error), true);
                else
                    fail(at, events, name_ + ": the connection ended: " + error);
                return;
            }
        } else {
            ssize_t n = recv(fd_, in_, most, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                if (n == 0)
                    fail(at, events, name_ + ": the carrier closed the connection", true);
                else
                    fail(at, events, name_ + ": connection lost: " + std::strerror(errno));
                return;
            }
            got = static_cast<size_t>(n);
        }
        for (size_t i = 0; i < got; ++i) events.far_byte(at, in_[i]);
        if (events.room() == 0) {
            pause_reading(at);
            return;
        }
        // Less than was asked for: the socket is empty, and poll() says when it is not.
        if (got < most && (tls_ == nullptr || !tls_->holds_bytes())) return;
    }
}

void NetCall::pause_reading(Nanos at) {
    reading_paused_ = true;
    quiet_until_ = at + FLOOD_PAUSE;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
}

void NetCall::advance(Nanos to, CallEvents& events) {
    switch (state_) {
    case State::idle: break;
    case State::failing:
        if (fail_at_ <= to && targets_.empty()) fail(fail_at_, events, failure_);
        else if (fail_at_ <= to) try_next(fail_at_, events, failure_why_, failure_);
        break;
    case State::resolving:
        if (resolve_poll_at_ <= to) resolved(to, events);
        break;
    case State::connecting:
        if (to >= attempt_deadline_) attempt_timed_out(to, events);
        else finish_connect(to, events);
        break;
    case State::handshaking:
        if (to >= attempt_deadline_) attempt_timed_out(to, events);
        else step_handshake(to, events);
        break;
    case State::up: exchange(to, events); break;
    }
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
        if (gai_error(&(*it)->request) == EAI_INPROGRESS) {
            ++it;
            continue;
        }
        freeaddrinfo((*it)->request.ar_result);
        it = abandoned_.erase(it);
    }
}

Nanos NetCall::next_event() const {
    if (state_ == State::failing) return fail_at_;
    if (state_ == State::resolving) return resolve_poll_at_;
    if (state_ == State::up) return std::min(reading_paused_ ? quiet_until_ : NEVER, flush_due());
    if (state_ == State::connecting || state_ == State::handshaking) return attempt_deadline_;
    return NEVER;   // the socket wakes the machine's poll()
}

// A call that never came up is told on stderr at the end; one the carrier closed only in the trace.
void NetCall::fail(Nanos at, CallEvents& events, const std::string& reason, bool clean_close) {
    bool was_up = state_ == State::up;
    close_socket();
    release_lookup();
    state_ = State::idle;
    if (!clean_close) line_note(reason);
    note(at, std::string(was_up ? "call ended: " : "no carrier: ") + reason);
    events.call_ended(at, reason.c_str());
}

// DTR off or ATH0: the connection closes at once, a TLS peer told so first.
void NetCall::hang_up(Nanos at, const char* reason) {
    if (state_ == State::idle) return;
    bool before_answer = state_ != State::up;
    const char* stage = state_ == State::resolving ? "looking up the name"
                        : state_ == State::connecting ? "connecting"
                        : state_ == State::handshaking ? "in the TLS handshake" : nullptr;
    if (stage != nullptr && reason != nullptr) line_note(name_ + ": " + reason + " (" + stage + ")");
    note(at, std::string(before_answer ? "dial abandoned: " : "hung up: ") + (reason != nullptr ? reason : ""));
    if (state_ == State::up && out_count_ > 0) {
        std::string ignored;
        flush(&ignored);   // what the program wrote last (EOT) goes out if the socket takes it now
    }
    if (tls_ != nullptr && state_ == State::up) tls_->close_notify();
    close_socket();
    release_lookup();
    state_ = State::idle;
}

void NetCall::watch(uint32_t wanted) {
    struct epoll_event e{};
    e.events = wanted;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &e);
}

void NetCall::close_socket() {
    tls_.reset();
    out_count_ = 0;
    retry_at_ = 0;
    pending_failure_.clear();
    quiet_until_ = 0;
    socket_readable_ = false;
    bool paused = reading_paused_;   // then already out of the epoll set
    reading_paused_ = false;
    if (fd_ < 0) return;
    if (!paused) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
    close(fd_);
    fd_ = -1;
}

void NetCall::release_lookup() {
    if (lookup_ != nullptr) {
        if (gai_cancel(&lookup_->request) == EAI_CANCELED || gai_error(&lookup_->request) != EAI_INPROGRESS)
            freeaddrinfo(lookup_->request.ar_result);
        else
            abandoned_.push_back(std::move(lookup_));
        lookup_.reset();
    }
    if (addresses_ != nullptr) freeaddrinfo(addresses_);
    addresses_ = nullptr;
    next_address_ = nullptr;
    resolve_poll_at_ = NEVER;
}
