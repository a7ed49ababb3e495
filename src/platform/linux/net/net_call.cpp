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

#include <cerrno>
#include <cstring>

#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/lines/trace.h"

namespace {
// How often a name lookup in the background is asked whether it has ended.
constexpr Nanos LOOKUP_POLL = 5 * NANOS_PER_MS;
// Well under a character time at the fastest rate the 8250 model is given in practice (19200).
constexpr Nanos QUIET_LOOK = 250 * NANOS_PER_US;

// A dial string is told as it is only when it looks like one: claim bytes that reached command
// mode after a call dropped may hold a D and never appear in a message.
std::string shown_number(const std::string& number) {
    if (number.find_first_not_of("0123456789*#+,;!@WPTwpt ()-.") == std::string::npos) return number;
    return "(" + std::to_string(number.size()) + " characters that are no phone number)";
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
    // The run ended with the call up (a signal, an abort): the carrier hears it end properly.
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
    if (setup_.fixed) {
        target_ = setup_.address;
    } else {
        const PhonebookEntry* entry = setup_.book != nullptr ? phonebook_find(*setup_.book, number) : nullptr;
        if (entry == nullptr) {
            state_ = State::failing;
            failure_ = "the number " + shown_number(number) + " is not in the phone book" +
                       (setup_.book != nullptr && !setup_.book->path.empty() ? " " + setup_.book->path : "");
            fail_at_ = at;
            return;
        }
        target_ = entry->address;
    }
    name_ = net_address_text(target_);
    note(at, "calling " + name_ + " for the number " + shown_number(number));
    if (target_.tls && setup_.tls == nullptr) {
        state_ = State::failing;
        failure_ = name_ + ": no TLS context";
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
            failure_ = name_ + ": " + gai_strerror(failed);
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
        failure_ = name_ + ": " + gai_strerror(failed);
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
            fail(at, events, name_ + ": " + gai_strerror(status));
            return;
        }
        next_address_ = addresses_;
    }
    resolve_poll_at_ = NEVER;
    connect_next(at, events, "no address");
}

// Every address the name has is tried before the call fails.
void NetCall::connect_next(Nanos at, CallEvents& events, const std::string& last_error) {
    close_socket();
    std::string reason = last_error;
    for (; next_address_ != nullptr; next_address_ = next_address_->ai_next) {
        const struct addrinfo* a = next_address_;
        fd_ = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd_ < 0) {
            reason = std::strerror(errno);
            continue;
        }
        // Each byte leaves when the 8250 model lets it go: no coalescing on top of that.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            next_address_ = a->ai_next;
            state_ = State::connecting;
            struct epoll_event e{};
            e.events = EPOLLOUT;
            epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &e);
            finish_connect(at, events);
            return;
        }
        reason = std::strerror(errno);
        close_socket();
    }
    fail(at, events, name_ + ": cannot connect: " + reason);
}

void NetCall::finish_connect(Nanos at, CallEvents& events) {
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        connect_next(at, events, std::strerror(error));
        return;
    }
    note(at, "connected to " + name_);
    connection_made_ = true;
    if (!target_.tls) {
        note(at, "no TLS: the user asked for tcp://");
        state_ = State::up;
        watch(EPOLLIN);
        events.answered(at);
        return;
    }
    tls_.reset(new TlsSession(*setup_.tls, fd_, target_.host));
    state_ = State::handshaking;
    step_handshake(at, events);
}

void NetCall::step_handshake(Nanos at, CallEvents& events) {
    std::string error;
    switch (tls_->handshake(&error)) {
    case TlsStep::want_read: watch(EPOLLIN); return;
    case TlsStep::want_write: watch(EPOLLOUT); return;
    case TlsStep::failed: fail(at, events, name_ + ": TLS handshake failed: " + error); return;
    case TlsStep::done: break;
    }
    note(at, "TLS " + tls_->version() + " " + tls_->cipher() + ", the carrier is " + tls_->peer_subject());
    state_ = State::up;
    watch(EPOLLIN);
    events.answered(at);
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
    out_[out_count_++] = byte;
    // Out at once: the last byte of a frame must not wait for the machine's next wake.
    std::string error;
    if (!flush(&error)) pending_failure_ = name_ + ": connection lost: " + error;
    (void)at;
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

// What the program wrote goes out, and what came in is taken while the modem has room for it.
void NetCall::exchange(Nanos at, CallEvents& events) {
    std::string error;
    if (!pending_failure_.empty()) {
        error.swap(pending_failure_);
        fail(at, events, error);
        return;
    }
    if (out_count_ > 0 && !flush(&error)) {
        fail(at, events, name_ + ": connection lost: " + error);
        return;
    }
    // A socket found empty is not asked again for a while: the modem looks far more often than
    // bytes can come at any line rate, and each look would cost a system call.
    if (at < quiet_until_) return;
    for (size_t room = events.room(); room > 0 && state_ == State::up; room = events.room()) {
        size_t most = room < READ_CHUNK ? room : READ_CHUNK;
        size_t got = 0;
        if (tls_ != nullptr) {
            TlsStep step = TlsStep::done;
            got = tls_->read(in_, most, &step, &error);
            if (got == 0 && (step == TlsStep::want_read || step == TlsStep::want_write)) {
                quiet_until_ = at + QUIET_LOOK;
                return;
            }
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
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                quiet_until_ = at + QUIET_LOOK;
                return;
            }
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
    }
}

void NetCall::advance(Nanos to, CallEvents& events) {
    switch (state_) {
    case State::idle: break;
    case State::failing:
        if (fail_at_ <= to) fail(fail_at_, events, failure_);
        break;
    case State::resolving:
        if (resolve_poll_at_ <= to) resolved(to, events);
        break;
    case State::connecting: finish_connect(to, events); break;
    case State::handshaking: step_handshake(to, events); break;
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
    pending_failure_.clear();
    if (fd_ < 0) return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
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
