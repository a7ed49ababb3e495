// src/host/serve/loop.cpp — one loop's epoll: accepts and hands out, handshakes on a budget,
// reads, answers on time, ends calls at their limits, and hands good frames to the commit
// stream, answering ACK only once the commit that holds the frame has come back durable.
#include "host/serve/loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <queue>
#include <unordered_map>

#include "host/metrics/metrics.h"
#include "host/net/proxy_protocol.h"
#include "host/service/notify.h"

namespace {
constexpr int EVENTS_AT_ONCE = 256;
constexpr size_t READ_BYTES = 1024;
constexpr int READS_PER_TURN = 8;                    // a flooding caller yields to the others
constexpr int ACCEPTS_PER_TURN = 64;                 // then the loop's own calls have their turn
constexpr TimeNs SWEEP_EVERY = NS_PER_SECOND;        // idle, progress and longest-call limits are coarse
constexpr TimeNs ACCEPT_RETRY = NS_PER_SECOND;       // after running out of descriptors
// A handshake costs a millisecond or more of the core; the answers owed come first, so a turn
// spends at most this on handshakes and leaves the rest for the next.
constexpr TimeNs HANDSHAKE_BUDGET = 2 * NS_PER_MS;
// Answers falling due together are sent in slices, the loop's reads between them.
constexpr TimeNs ANSWER_BUDGET = 2 * NS_PER_MS;
constexpr int ANSWERS_BETWEEN_CLOCKS = 16;

TimeNs monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<TimeNs>(t.tv_sec) * NS_PER_SECOND + t.tv_nsec;
}

enum Kind : uint64_t { LISTENER = 1, WAKE = 2, CALL = 4 };
uint64_t tag(Kind kind, uint64_t index) { return index << 3 | kind; }

struct Call {
    uint64_t key;              // the loop's name for it, in epoll and the tables
    int64_t id = 0;            // its number on record, given once its handshake is through
    std::unique_ptr<Connection> connection;
    CallRow row;
    CallSession session;
    std::string share;         // what the caller's share is counted by (address, then subject)
    sockaddr_storage source{};   // the connection's own, a balancer's behind one
    bool tls = false;
    // Until its first byte: the TLS handshake's deadline, then the first byte's; refused unrecorded.
    TimeNs door_by = 0;
    bool looked = false;       // its first bytes (after any PROXY header) came, and were no stray header
    bool heard = false;        // the call's own first byte (after any handshake) came: not a probe
    std::unique_ptr<ProxyHeaderReader> proxy;   // with --proxy-protocol, until its header is read
    bool handshaken = false;
    bool on_record = false;    // its row has been queued: strangers never get one
    bool committing = false;   // a frame of this call is with the commit thread
    bool queued = false;       // in the backlog or the handshakes waiting for the budget
    uint8_t input[READ_BYTES];
    size_t input_at = 0, input_length = 0;
    uint32_t interest = 0;

    Call(uint64_t k, const CallLimits& limits, TimeNs delay, TimeNs now) : key(k), session(limits, delay, now) {}
    bool input_left() const { return input_at < input_length; }
};

struct Due {
    TimeNs at;
    uint64_t call;
    bool operator>(const Due& other) const { return at > other.at; }
};

struct Handed {
    int fd;
    sockaddr_storage peer;
    size_t listener;
};
}  // namespace

namespace {
constexpr TimeNs UNEXPECTED_HEADER_SAID_EVERY = 60 * NS_PER_SECOND;
}

ServeShared::ServeShared(const ServeOptions& o, Log& l)
    : options(o), log(l), admission(o.most_calls, o.most_calls_per_peer), unexpected_header_said(UNEXPECTED_HEADER_SAID_EVERY) {}

void ServeShared::stop_all(const char* why) {
    if (stopping.exchange(true)) return;
    if (!told_stopping.exchange(true)) notify_service("STOPPING=1");
    log.line("stopping (%s): %d call(s) up", why, admission.up());
    wake_all();
}

void ServeShared::drain_all() {
    if (stopping || draining.exchange(true)) return;
    drain_until = monotonic_now() + options.drain;
    if (!told_stopping.exchange(true)) notify_service("STOPPING=1");
    log.line("draining: no new calls; the %d up have %lld s to end", admission.up(),
             static_cast<long long>(options.drain / NS_PER_SECOND));
    // Shut, not closed: a caller is refused at once rather than left in the backlog, and the
    // descriptors stay the listeners' while the loops still watch them.
    {
        std::lock_guard<std::mutex> lock(listeners_mutex);
        for (Listener& l : listeners) shutdown(l.fd, SHUT_RDWR);
    }
    wake_all();
}

void ServeShared::wake_all() {
    for (auto& loop : loops) loop->wake();
}

ListenerView ServeShared::listener(size_t index) {
    std::lock_guard<std::mutex> lock(listeners_mutex);
    const Listener& l = listeners[index];
    return ListenerView{l.closed ? -1 : l.fd, l.target.scheme, l.text};
}

struct EventLoop::Impl {
    ServeShared& shared;
    const ServeOptions& options;
    Log& log;
    size_t index;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::mutex inbox_mutex;
    std::vector<Handed> handed, handed_now;
    std::vector<CommitResult> results, results_now;
    std::unordered_map<uint64_t, std::unique_ptr<Call>> calls;
    uint64_t last_key = 0;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> answers;
    // Calls with bytes already read (by us or by TLS) that the socket will not signal again.
    std::vector<uint64_t> backlog, backlog_now;
    std::vector<uint64_t> handshakes;   // ready to go on, waiting for the next turn's budget
    std::vector<int> watching;          // the listeners' descriptors this loop's epoll holds, by index
    bool stopping = false;
    TimeNs stop_by = 0;
    bool accepting = true;
    TimeNs accept_again = 0;
    TimeNs next_sweep = 0;

    Impl(ServeShared& s, size_t i) : shared(s), options(s.options), log(s.log), index(i) {}

    ~Impl() {
        calls.clear();
        for (Handed& h : handed) close(h.fd);
        if (wake_fd >= 0) close(wake_fd);
        if (epoll_fd >= 0) close(epoll_fd);
    }

    bool watch(int fd, uint32_t events, uint64_t data, int op = EPOLL_CTL_ADD) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = data;
        return epoll_ctl(epoll_fd, op, fd, &e) == 0;
    }

    bool open(std::string& error) {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_fd < 0 || wake_fd < 0) {
            error = std::string("epoll: ") + std::strerror(errno);
            return false;
        }
        watch(wake_fd, EPOLLIN, tag(WAKE, 0));
        sync_listeners();
        return true;
    }

    // The listeners this loop watches follow the shared list (a reload adds and closes them) and
    // the loop's state. Exclusive: a new connection wakes one loop, not all of them.
    void sync_listeners() {
        bool taking = accepting && !stopping && !shared.draining;
        std::lock_guard<std::mutex> lock(shared.listeners_mutex);
        watching.resize(shared.listeners.size(), -1);
        for (size_t i = 0; i < shared.listeners.size(); ++i) {
            const Listener& l = shared.listeners[i];
            bool want = taking && !l.closed;
            if (want && watching[i] < 0 && watch(l.fd, EPOLLIN | EPOLLEXCLUSIVE, tag(LISTENER, i))) watching[i] = l.fd;
            if (!want && watching[i] >= 0) {
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watching[i], nullptr);
                watching[i] = -1;
            }
        }
    }

    void wake() {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }

    int run() {
        epoll_event events[EVENTS_AT_ONCE];
        next_sweep = monotonic_now() + SWEEP_EVERY;
        for (;;) {
            int n = epoll_wait(epoll_fd, events, EVENTS_AT_ONCE, timeout_ms(monotonic_now()));
            if (n < 0 && errno != EINTR) {
                log.line("epoll: %s", std::strerror(errno));
                shared.stop_all("a loop failed");
                return 1;
            }
            TimeNs turn = monotonic_now();
            answer_due(turn);
            for (int i = 0; i < n; ++i) dispatch(events[i], turn);
            pump_backlog();
            TimeNs now = monotonic_now();
            answer_due(now);
            resume_handshakes(now);
            if (now >= next_sweep) sweep(now);
            if (!accepting && !stopping && now >= accept_again) resume_accepting();
            if (shared.draining && !stopping && now >= shared.drain_until) shared.stop_all("the drain ended");
            if (stopping && finished_stopping(now)) return 0;
            if (shared.draining && !stopping && drained()) return 0;
        }
    }

    // Nothing of a call is left in this loop, nor handed to it.
    bool drained() {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        return calls.empty() && handed.empty();
    }

    int timeout_ms(TimeNs now) const {
        if (!backlog.empty() || !handshakes.empty()) return 0;
        TimeNs until = next_sweep;
        if (!answers.empty()) until = std::min(until, answers.top().at);
        if (stopping) until = std::min(until, now + 50 * NS_PER_MS);
        if (shared.draining) until = std::min(until, shared.drain_until.load());
        if (until <= now) return 0;
        return static_cast<int>((until - now + NS_PER_MS - 1) / NS_PER_MS);   // never early
    }

    void dispatch(const epoll_event& e, TimeNs turn) {
        uint64_t at = e.data.u64 >> 3;
        switch (static_cast<Kind>(e.data.u64 & 7)) {
        case LISTENER: accept_calls(at); break;
        case WAKE: woken(); break;
        case CALL: {
            auto found = calls.find(at);
            if (found != calls.end()) call_ready(*found->second, e.events, turn);
            break;
        }
        }
    }

    void woken() {
        uint64_t count;
        ssize_t ignored = read(wake_fd, &count, sizeof count);
        (void)ignored;
        if (shared.stopping && !stopping) begin_stop();
        sync_listeners();
        {
            std::lock_guard<std::mutex> lock(inbox_mutex);
            handed_now.swap(handed);
            results_now.swap(results);
        }
        TimeNs now = monotonic_now();
        for (const CommitResult& r : results_now) committed(token_call(r.token), r.ok, now);
        results_now.clear();
        for (Handed& h : handed_now) start_call(h.fd, h.peer, h.listener);
        handed_now.clear();
    }

    void begin_stop() {
        stopping = true;
        stop_by = monotonic_now() + options.stop_grace;
        sync_listeners();
        for (auto& [id, call] : calls) update_interest(*call);
    }

    // Commits in flight finish and the answers they earned go out, within the grace; then every
    // call still up is cut off.
    bool finished_stopping(TimeNs now) {
        bool owed = false;
        for (auto& [id, call] : calls)
            if (call->committing || call->session.answer_pending()) owed = true;
        if (owed && now < stop_by) return false;
        std::vector<uint64_t> ids;
        for (auto& [id, call] : calls) ids.push_back(id);
        for (uint64_t id : ids) {
            auto found = calls.find(id);
            if (found == calls.end()) continue;
            found->second->session.end(Outcome::cut_off, "the receiver stopped");
            finish(*found->second);
        }
        return calls.empty();
    }

    void accept_calls(size_t listener) {
        int listening = shared.listener(listener).fd;
        if (listening < 0) return;
        for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
                return;
            }
            // A call now could not be kept, nor even its row: hung up before it costs the store more.
            if (shared.commits->failing()) {
                shared.commits->poke();   // the database may be back: it is tried now
                shared.admission.refused(Refusal::store_failing);
                close(fd);
                continue;
            }
            // Only the balancers named may say whom a connection is for.
            if (options.proxy_protocol && !cidrs_hold(options.proxy_from, peer)) {
                shared.admission.refused(Refusal::proxy_untrusted);
                close(fd);
                continue;
            }
            if (!shared.admission.admit(network_text(peer, options.peer_prefix6))) {
                close(fd);
                continue;
            }
            // A one-byte answer must leave at once, not wait on the caller's delayed ACK.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            size_t to = shared.next_loop.fetch_add(1, std::memory_order_relaxed) % shared.loops.size();
            if (to == index) start_call(fd, peer, listener);
            else shared.loops[to]->hand(fd, peer, listener);
        }
    }

    void pause_accepting() {
        log.line("accept: %s; new calls wait", std::strerror(errno));
        accepting = false;
        sync_listeners();
        accept_again = monotonic_now() + ACCEPT_RETRY;
    }

    void resume_accepting() {
        accepting = true;
        sync_listeners();
    }

    // The slot was taken by whoever accepted the connection.
    void start_call(int fd, const sockaddr_storage& peer, size_t listener) {
        ListenerView l = shared.listener(listener);
        TimeNs now = monotonic_now();
        auto call = std::make_unique<Call>(++last_key, options.limits, options.answer_delay, now);
        call->row.listener = l.text;
        call->source = peer;
        call->row.peer = address_text(unmapped(peer));
        call->row.started = utc_now_text();
        // Until a balancer's header names the caller, the connection counts against its source.
        call->share = network_text(peer, options.peer_prefix6);
        call->tls = l.scheme == Scheme::tls;
        call->door_by = now + (call->tls ? options.handshake_timeout : options.limits.lone_cr);
        std::shared_ptr<TlsServerContext> tls = call->tls ? shared.tls_now() : nullptr;
        call->connection = tls ? tls_connection(fd, *tls) : tcp_connection(fd);
        if (!call->connection || stopping) {
            if (!call->connection) log.line("call from %s: TLS: out of memory", call->row.peer.c_str());
            shared.admission.release(call->share);
            return;   // the unique_ptr closes it
        }
        if (options.proxy_protocol) call->proxy = std::make_unique<ProxyHeaderReader>();
        Call& c = *call;
        calls.emplace(c.key, std::move(call));
        c.interest = EPOLLIN;
        watch(fd, EPOLLIN, tag(CALL, c.key));
        call_ready(c, EPOLLIN, now);
    }

    void call_ready(Call& call, uint32_t events, TimeNs turn) {
        if (!call.looked && !doorway(call)) return;
        if (!call.handshaken) {
            if (call.queued) return;
            if (monotonic_now() - turn > HANDSHAKE_BUDGET) {
                defer_handshake(call);
                return;
            }
            if (!handshake(call)) return;
        }
        if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN)) {
            if (call.heard) hang_up(call, "the connection broke");
            else probe(call);
            return;
        }
        pump(call);
    }

    // Before anything of the call: the balancer's PROXY header where one is due, then the first
    // bytes, which must not be a header where none is due. A connection that closes before its
    // first byte is a probe (a balancer's or a monitor's connect-and-close): counted, said at
    // debug level, and it never becomes a call. False while it waits, and when it has gone.
    bool doorway(Call& call) {
        int fd = call.connection->fd();
        if (call.proxy) {
            ProxyHeader header;
            std::string error;
            ProxyRead read = call.proxy->advance(fd, header, error);
            if (read == ProxyRead::more) return false;
            if (read == ProxyRead::closed) return probe(call);
            if (read == ProxyRead::invalid) {
                shared.admission.refused(Refusal::proxy_invalid);
                log.at(Priority::warning, "connection from %s on %s refused: %s; not recorded", call.row.peer.c_str(),
                       call.row.listener.c_str(), error.c_str());
                finish(call);
                return false;
            }
            call.proxy.reset();
            if (!header.local && !behind(call, header)) return false;
        }
        uint8_t first[PROXY_SIGNATURE_MOST];
        ssize_t n = recv(fd, first, sizeof first, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        if (n <= 0) return probe(call);
        if (!options.proxy_protocol && starts_proxy_header(first, static_cast<size_t>(n))) return unexpected_header(call);
        call.looked = true;
        return true;
    }

    // A balancer and this receiver disagree: taken as a call, its header would be the caller's
    // preamble and the balancer's address the caller's.
    bool unexpected_header(Call& call) {
        shared.admission.refused(Refusal::proxy_unexpected);
        std::string source = network_text(call.source, options.peer_prefix6);
        if (shared.unexpected_header_said.due(source, monotonic_now()))
            log.at(Priority::warning, "connection from %s on %s refused: a balancer sends PROXY headers and --proxy-protocol is off;"
                   " not recorded (said once a minute for each source)", call.row.peer.c_str(), call.row.listener.c_str());
        finish(call);
        return false;
    }

    // The caller is the one the header names, for the record and for its share of the slots.
    bool behind(Call& call, const ProxyHeader& header) {
        std::string caller = address_text(unmapped(header.source));
        std::string share = network_text(header.source, options.peer_prefix6);
        bool kept = shared.admission.rename(call.share, share);
        call.share = kept ? share : "";   // a refused share's slot went back with the refusal
        call.row.peer = caller;
        if (!kept) finish(call);
        return kept;
    }

    bool probe(Call& call) {
        count_probe();
        log.at(Priority::debug, "connection from %s on %s closed before its first byte: a probe, not recorded", call.row.peer.c_str(),
               call.row.listener.c_str());
        finish(call);
        return false;
    }

    // Its socket stays readable: the loop stops listening to it until its turn comes.
    void defer_handshake(Call& call) {
        call.queued = true;
        handshakes.push_back(call.key);
        call.interest = 0;
        watch(call.connection->fd(), 0, tag(CALL, call.key), EPOLL_CTL_MOD);
    }

    void resume_handshakes(TimeNs turn) {
        if (handshakes.empty()) return;
        std::vector<uint64_t> waiting;
        waiting.swap(handshakes);
        size_t i = 0;
        for (; i < waiting.size() && monotonic_now() - turn <= HANDSHAKE_BUDGET; ++i) {
            auto found = calls.find(waiting[i]);
            if (found == calls.end()) continue;
            Call& call = *found->second;
            call.queued = false;
            if (handshake(call)) pump(call);
        }
        handshakes.insert(handshakes.end(), waiting.begin() + static_cast<long>(i), waiting.end());
    }

    bool handshake(Call& call) {
        std::string error;
        Io io = call.connection->handshake(error);
        if (io == Io::again) {
            update_interest(call);
            return false;
        }
        if (io == Io::closed) return probe(call);   // gone before its first byte, handshake done or not
        if (io != Io::done) {
            shared.admission.refused(Refusal::handshake_failed);
            finish(call);
            return false;
        }
        call.handshaken = true;
        if (call.tls) {   // the handshake's deadline was its own: the first byte's starts now
            TimeNs now = monotonic_now();
            call.session = CallSession(options.limits, options.answer_delay, now);
            call.door_by = now + options.limits.lone_cr;
        }
        call.row.subject = call.connection->subject();
        if (!call.row.subject.empty()) {
            bool kept = shared.admission.rename(call.share, call.row.subject);
            call.share = call.row.subject;
            if (!kept) {
                call.share.clear();   // its slot went back with the refusal
                finish(call);
                return false;
            }
        }
        return true;
    }

    // The caller has said its first byte: from now on it is a call, on record from its start.
    bool put_on_record(Call& call) {
        call.heard = true;
        int64_t id = shared.store->next_call_id();
        if (id < 0) {   // a database out of reach gives no number: the call cannot be kept
            shared.admission.refused(Refusal::store_failing);
            finish(call);
            return false;
        }
        shared.calls.fetch_add(1, std::memory_order_relaxed);
        call.id = call.row.id = id;
        log.line("call %lld: from %s on %s%s%s", static_cast<long long>(call.id), call.row.peer.c_str(), call.row.listener.c_str(),
                 call.row.subject.empty() ? "" : ", client certificate ", call.row.subject.c_str());
        call.on_record = true;
        shared.commits->call(call.row);
        return true;
    }

    // Bytes into the session while it wants them: first what a paused session left, then the
    // socket (and TLS's own buffer), a few reads a turn.
    void pump(Call& call) {
        TimeNs now = monotonic_now();
        for (int reads = 0; call.session.wants_bytes();) {
            if (call.input_left()) {
                size_t taken = call.session.take(call.input + call.input_at, call.input_length - call.input_at, now);
                call.input_at += taken;
                if (after_take(call)) return;
                continue;
            }
            if (stopping || reads == READS_PER_TURN) break;
            std::string error;
            size_t got = 0;
            Io io = call.connection->read(call.input, sizeof call.input, got, error);
            ++reads;
            if (io == Io::again) break;
            if (io != Io::done && !call.heard) {
                probe(call);
                return;
            }
            if (io == Io::closed) {
                hang_up(call, "the caller hung up");
                return;
            }
            if (io == Io::failed) {
                hang_up(call, "the connection failed");
                return;
            }
            if (!call.heard && !put_on_record(call)) return;
            call.input_at = 0;
            call.input_length = got;
        }
        // The loop leaves no byte it read unserved while the session wants them (it stops for the
        // turn only before a read). What TLS already holds will never wake epoll: the call comes
        // round again itself.
        if (!stopping && call.session.wants_bytes() && !call.queued && call.connection->buffered()) {
            call.queued = true;
            backlog.push_back(call.key);
        }
        update_interest(call);
    }

    void pump_backlog() {
        backlog_now.swap(backlog);
        for (uint64_t id : backlog_now) {
            auto found = calls.find(id);
            if (found == calls.end() || !found->second->connection) continue;
            found->second->queued = false;
            pump(*found->second);
        }
        backlog_now.clear();
    }

    // True when the call has gone.
    bool after_take(Call& call) {
        CallSession& s = call.session;
        if (s.ended()) {
            finish(call);
            return true;
        }
        if (s.storing() && !call.committing) {
            ClaimRow row;
            row.call = call.id;
            row.frame = s.claim();
            utc_now_text(row.received, sizeof row.received);
            call.committing = true;
            shared.frames.fetch_add(1, std::memory_order_relaxed);
            shared.commits->claim(claim_token(index, call.key), row, s.ack_due());
        }
        if (s.answer_pending()) answers.push(Due{s.answer_due(), call.key});
        return false;
    }

    void committed(uint64_t key, bool ok, TimeNs now) {
        auto found = calls.find(key);
        if (found == calls.end()) return;
        Call& call = *found->second;
        call.committing = false;
        call.session.stored(ok, now);
        if (!ok) log.at(Priority::warning, "call %lld: frame %d not stored, no ACK", static_cast<long long>(call.id), call.session.claim().sequence);
        if (call.session.ended()) {
            finish(call);
            return;
        }
        if (call.session.answer_pending()) answers.push(Due{call.session.answer_due(), key});
    }

    void answer_due(TimeNs now) {
        for (int sent = 0; !answers.empty() && answers.top().at <= now; ++sent) {
            if (sent % ANSWERS_BETWEEN_CLOCKS == ANSWERS_BETWEEN_CLOCKS - 1 && monotonic_now() - now > ANSWER_BUDGET) return;
            Due due = answers.top();
            answers.pop();
            auto found = calls.find(due.call);
            if (found == calls.end()) continue;
            Call& call = *found->second;
            CallSession& s = call.session;
            // A NAK replaced by a later one, or an ACK not yet earned, leaves a stale entry.
            if (!s.answer_pending() || s.answer_due() > now || call.committing || !call.connection) continue;
            uint8_t byte = s.answer();
            std::string error;
            size_t put = 0;
            Io io = call.connection->write(&byte, 1, put, error);
            if (io == Io::again) {
                answers.push(Due{now + NS_PER_MS, due.call});
                continue;
            }
            if (io != Io::done || put != 1) {
                hang_up(call, "the connection failed");
                continue;
            }
            if (byte == ACK) shared.acknowledged.fetch_add(1, std::memory_order_relaxed);
            s.answered(now);
            if (byte == NAK) record_counts(call);
            pump(call);   // what the caller sent meanwhile is its next frame
        }
    }

    void sweep(TimeNs now) {
        next_sweep = now + SWEEP_EVERY;
        std::vector<uint64_t> ended;
        std::vector<uint64_t> late;
        for (auto& [id, call] : calls) {
            if (!call->heard) {
                if (call->connection && now >= call->door_by) late.push_back(id);
                continue;
            }
            call->session.check_time(now);
            if (call->session.ended()) ended.push_back(id);
        }
        for (uint64_t id : late) refuse_late(*calls[id]);
        for (uint64_t id : ended) finish(*calls[id]);
        shared.admission.report(log, now);
    }

    // Past the handshake's or the first byte's deadline, with not a byte of the call said.
    void refuse_late(Call& call) {
        bool handshaking = call.tls && !call.handshaken;
        shared.admission.refused(handshaking ? Refusal::handshake_timeout : Refusal::first_byte_timeout);
        log.at(Priority::debug, "connection from %s on %s closed: %s; not recorded", call.row.peer.c_str(), call.row.listener.c_str(),
               handshaking ? "its TLS handshake not through in time" : "not a byte in time");
        finish(call);
    }

    void hang_up(Call& call, const char* why) {
        call.session.end(Outcome::cut_off, why);
        finish(call);
    }

    // The call ends: the connection closes at once; its row is written once no frame of it is
    // still with the commit thread, so that the row's counts are final. A stranger (one that
    // never got through its handshake) leaves no row.
    void finish(Call& call) {
        if (call.connection) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, call.connection->fd(), nullptr);
            call.connection->close_politely();
            call.connection.reset();
            if (!call.share.empty()) shared.admission.release(call.share);
            call.share.clear();
        }
        if (call.committing) return;
        if (call.on_record) {
            const CallCounts& n = call.session.counts();
            log.line("call %lld: ended, %s (%s): %d frame(s), %d acknowledged, %d NAK(s), %d possible resend(s)%s%s",
                     static_cast<long long>(call.id), outcome_name(call.session.outcome()), call.session.reason(), n.frames,
                     n.acknowledged, n.naks, n.resends, *call.session.last_bad() ? "; last bad frame: " : "",
                     call.session.last_bad());
            record_end(call);
        }
        calls.erase(call.key);
    }

    // After a NAK the counts so far go on record with the next commit, so that a receiver that
    // dies leaves the NAKs that had left. ACKs need no row: the next frame is read only once the
    // ACK of the one before has gone, so every claim stored but the last was acknowledged.
    void record_counts(Call& call) {
        call.row.counts = call.session.counts();
        shared.commits->call(call.row);
    }

    void record_end(Call& call) {
        call.row.ended = utc_now_text();
        call.row.outcome = call.session.outcome();
        if (call.row.reason.empty()) call.row.reason = call.session.reason();
        call.row.counts = call.session.counts();
        count_call_ended(call.row.outcome, call.row.counts);
        shared.commits->call(call.row);
    }

    void update_interest(Call& call) {
        if (!call.connection || (call.queued && !call.handshaken)) return;
        uint32_t want = 0;
        bool reading = !stopping && call.session.wants_bytes() && call.handshaken;
        if (!call.handshaken || reading) want |= EPOLLIN;
        if (call.connection->wants_write()) want |= EPOLLOUT;
        if (want == call.interest) return;
        call.interest = want;
        watch(call.connection->fd(), want, tag(CALL, call.key), EPOLL_CTL_MOD);
    }
};

EventLoop::EventLoop(ServeShared& shared, size_t index) : impl_(std::make_unique<Impl>(shared, index)) {}
EventLoop::~EventLoop() = default;
bool EventLoop::open(std::string& error) { return impl_->open(error); }
int EventLoop::run() { return impl_->run(); }
void EventLoop::wake() { impl_->wake(); }

void EventLoop::hand(int fd, const sockaddr_storage& peer, size_t listener) {
    {
        std::lock_guard<std::mutex> lock(impl_->inbox_mutex);
        impl_->handed.push_back(Handed{fd, peer, listener});
    }
    impl_->wake();
}

void EventLoop::committed(const std::vector<CommitResult>& results) {
    {
        std::lock_guard<std::mutex> lock(impl_->inbox_mutex);
        impl_->results.insert(impl_->results.end(), results.begin(), results.end());
    }
    impl_->wake();
}
