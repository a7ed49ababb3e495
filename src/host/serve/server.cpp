// src/host/serve/server.cpp — the epoll loop: accepts, handshakes, reads, answers on time, ends
// calls at their limits, and hands good frames to the commit thread, answering ACK only once the
// commit that holds the frame has come back durable.
#include "host/serve/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <queue>
#include <unordered_map>

#include "host/metrics/metrics.h"
#include "host/net/proxy_protocol.h"
#include "host/service/notify.h"
#include "host/store/commit_queue.h"

namespace {
constexpr int EVENTS_AT_ONCE = 256;
constexpr size_t READ_BYTES = 1024;
constexpr int READS_PER_TURN = 8;                 // a flooding caller yields to the others
constexpr TimeNs SWEEP_EVERY = NS_PER_SECOND;     // idle and longest-call limits are coarse
constexpr TimeNs ACCEPT_RETRY = NS_PER_SECOND;    // after running out of descriptors

TimeNs monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<TimeNs>(t.tv_sec) * NS_PER_SECOND + t.tv_nsec;
}

enum Kind : uint64_t { LISTENER = 1, WAKE = 2, SIGNALS = 3, CALL = 4, DOOR = 5 };
uint64_t tag(Kind kind, uint64_t index) { return index << 3 | kind; }

struct Listener {
    int fd;
    ListenTarget target;
    std::string text;
};

struct Call {
    int64_t id;
    std::unique_ptr<Connection> connection;
    CallRow row;
    CallSession session;
    bool handshaken = false;
    bool committing = false;   // a frame of this call is with the commit thread
    uint8_t input[READ_BYTES];
    size_t input_at = 0, input_length = 0;
    uint32_t interest = 0;

    Call(int64_t call_id, const CallLimits& limits, TimeNs delay, TimeNs now)
        : id(call_id), session(limits, delay, now) {}
};

// A connection that has not yet sent a byte: it has no call number, no row and no log line above
// debug until it does, so that a balancer's connect-and-close checks are not calls.
struct Door {
    int fd;
    size_t listener;
    sockaddr_storage peer;
    TimeNs opened;
    std::unique_ptr<ProxyHeaderReader> proxy;   // with --proxy-protocol, until its header is read
};

struct Due {
    TimeNs at;
    int64_t call;
    bool operator>(const Due& other) const { return at > other.at; }
};
}  // namespace

struct Server::Impl {
    ServeOptions options;
    Store& store;
    Log& log;
    std::unique_ptr<TlsContext> tls;
    std::vector<Listener> listeners;
    std::vector<std::string> listening;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stop_asked{false};
    std::unique_ptr<CommitQueue> commits;
    std::unordered_map<int64_t, std::unique_ptr<Call>> calls;
    std::unordered_map<uint64_t, Door> doors;
    uint64_t last_door = 0;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> answers;
    std::vector<CommitResult> results;
    std::string failing_because;   // while the store fails: its cause, logged once, not each retry
    std::vector<int64_t> backlog, backlog_now;   // calls whose TLS holds bytes the socket will not signal
    int64_t last_id = 0;
    bool stopping = false;
    TimeNs stop_by = 0;
    bool accepting = true;
    TimeNs accept_again = 0;
    TimeNs next_sweep = 0;
    ServeStats stats;
    uint8_t scratch[READ_BYTES];

    Impl(const ServeOptions& o, Store& s, Log& l) : options(o), store(s), log(l) {}

    ~Impl() {
        commits.reset();
        calls.clear();
        for (auto& [key, door] : doors) close(door.fd);
        for (Listener& l : listeners) close(l.fd);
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
        if (options.signal_fd >= 0) watch(options.signal_fd, EPOLLIN, tag(SIGNALS, 0));
        for (const std::string& text : options.listen) {
            Listener l{};
            if (!parse_listen(text, l.target, error)) return false;
            if (l.target.scheme == Scheme::tls && !tls) {
                if (options.tls.cert.empty() || options.tls.key.empty()) {
                    error = text + ": a TLS listener needs --cert and --key";
                    return false;
                }
                tls = TlsContext::create(options.tls, error);
                if (!tls) return false;
            }
            uint16_t port = 0;
            l.fd = open_listener(l.target, port, error);
            if (l.fd < 0) return false;
            l.text = listen_text(l.target, port);
            listeners.push_back(l);
            listening.push_back(l.text);
            watch(l.fd, EPOLLIN, tag(LISTENER, listeners.size() - 1));
        }
        if (listeners.empty()) {
            error = "no listener (--listen tcp://ADDR:PORT or tls://ADDR:PORT)";
            return false;
        }
        last_id = store.last_call_id();
        if (last_id < 0) {
            error = "store: cannot read the last call's number";
            return false;
        }
        std::string store_error;
        int abandoned = store.close_abandoned(utc_now_text(), store_error);
        if (abandoned > 0) log.line("store: %d call(s) left open by an earlier run recorded as cut off", abandoned);
        if (abandoned < 0) log.line("store: %s", store_error.c_str());
        commits = std::make_unique<CommitQueue>(store, [this] { wake(); });
        return true;
    }

    void wake() {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }

    int run() {
        for (const std::string& l : listening) log.line("listening on %s", l.c_str());
        epoll_event events[EVENTS_AT_ONCE];
        next_sweep = monotonic_now() + SWEEP_EVERY;
        for (;;) {
            int n = epoll_wait(epoll_fd, events, EVENTS_AT_ONCE, timeout_ms(monotonic_now()));
            if (n < 0 && errno != EINTR) {
                log.line("epoll: %s", std::strerror(errno));
                return 1;
            }
            for (int i = 0; i < n; ++i) dispatch(events[i]);
            pump_backlog();
            TimeNs now = monotonic_now();
            answer_due(now);
            if (now >= next_sweep) sweep(now);
            if (!accepting && !stopping && now >= accept_again) resume_accepting();
            if (stopping && finished_stopping(now)) break;
        }
        commits->flush();
        log.line("stopped: %llu call(s), %llu frame(s), %llu acknowledged, %llu commit(s)",
                 static_cast<unsigned long long>(stats.calls), static_cast<unsigned long long>(stats.frames),
                 static_cast<unsigned long long>(stats.acknowledged), static_cast<unsigned long long>(commits->stats().batches));
        return 0;
    }

    int timeout_ms(TimeNs now) const {
        TimeNs until = next_sweep;
        if (!answers.empty()) until = std::min(until, answers.top().at);
        if (stopping) until = std::min(until, now + 50 * NS_PER_MS);
        if (!backlog.empty()) return 0;
        if (until <= now) return 0;
        return static_cast<int>((until - now + NS_PER_MS - 1) / NS_PER_MS);   // never early
    }

    void dispatch(const epoll_event& e) {
        uint64_t index = e.data.u64 >> 3;
        switch (static_cast<Kind>(e.data.u64 & 7)) {
        case LISTENER: accept_calls(listeners[index]); break;
        case WAKE: woken(); break;
        case SIGNALS: signalled(); break;
        case DOOR: door_ready(index); break;
        case CALL: {
            auto found = calls.find(static_cast<int64_t>(index));
            if (found != calls.end()) call_ready(*found->second, e.events);
            break;
        }
        }
    }

    void woken() {
        uint64_t count;
        ssize_t ignored = read(wake_fd, &count, sizeof count);
        (void)ignored;
        if (stop_asked.exchange(false)) begin_stop("asked to stop");
        results.clear();
        std::string error;
        commits->take_results(results, error);
        note_store(error, commits->failing());
        TimeNs now = monotonic_now();
        for (const CommitResult& r : results) committed(static_cast<int64_t>(r.token), r.ok, now);
    }

    void note_store(const std::string& error, bool failing) {
        if (!error.empty() && error != failing_because)
            log.line(failing ? "store: %s; new calls are hung up until it writes again" : "store: %s", error.c_str());
        if (!failing && !failing_because.empty()) log.line("store: writing again; calls are taken");
        if (!failing) failing_because.clear();
        else if (!error.empty()) failing_because = error;
    }

    void signalled() {
        signalfd_siginfo info{};
        while (read(options.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                std::string error;
                if (!log.reopen(error)) log.line("log: %s", error.c_str());
                else log.line("log reopened");
            } else {
                begin_stop(strsignal(static_cast<int>(info.ssi_signo)));
            }
        }
    }

    void begin_stop(const char* why) {
        if (stopping) return;
        stopping = true;
        notify_service("STOPPING=1");
        stop_by = monotonic_now() + options.stop_grace;
        std::vector<uint64_t> silent;
        for (auto& [key, door] : doors) silent.push_back(key);
        for (uint64_t key : silent) close_door(key);
        log.line("stopping (%s): %zu call(s) up", why, calls.size());
        for (Listener& l : listeners) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, l.fd, nullptr);
        for (auto& [id, call] : calls) update_interest(*call);
    }

    // Commits in flight finish and the answers they earned go out, within the grace; then every
    // call still up is cut off.
    bool finished_stopping(TimeNs now) {
        bool owed = false;
        for (auto& [id, call] : calls)
            if (call->committing || call->session.answer_pending()) owed = true;
        if (owed && now < stop_by) return false;
        std::vector<int64_t> ids;
        for (auto& [id, call] : calls) ids.push_back(id);
        for (int64_t id : ids) {
            Call& call = *calls[id];
            call.session.end(Outcome::cut_off, "the receiver stopped");
            finish(call);
        }
        return calls.empty();
    }

    void accept_calls(Listener& l) {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
                return;
            }
            // A one-byte answer must leave at once, not wait on the caller's delayed ACK.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            open_door(static_cast<size_t>(&l - listeners.data()), fd, peer);
        }
    }

    void pause_accepting() {
        log.line("accept: %s; new calls wait", std::strerror(errno));
        for (Listener& l : listeners) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, l.fd, nullptr);
        accepting = false;
        accept_again = monotonic_now() + ACCEPT_RETRY;
    }

    void resume_accepting() {
        accepting = true;
        for (size_t i = 0; i < listeners.size(); ++i) watch(listeners[i].fd, EPOLLIN, tag(LISTENER, i));
    }

    void open_door(size_t listener, int fd, const sockaddr_storage& peer) {
        // Silent connections are bounded apart from calls, so that they never push a call out.
        if (static_cast<int>(doors.size()) >= options.most_calls) {
            log.at(Priority::debug, "connection from %s closed: %zu silent connections already", address_text(peer).c_str(), doors.size());
            close(fd);
            return;
        }
        uint64_t key = ++last_door;
        Door& d = doors[key];
        d.fd = fd;
        d.listener = listener;
        d.peer = peer;
        d.opened = monotonic_now();
        if (options.proxy_protocol) d.proxy = std::make_unique<ProxyHeaderReader>();
        watch(fd, EPOLLIN, tag(DOOR, key));
        door_ready(key);
    }

    void door_ready(uint64_t key) {
        auto found = doors.find(key);
        if (found == doors.end()) return;
        Door& d = found->second;
        const char* where = listeners[d.listener].text.c_str();
        if (d.proxy) {
            ProxyHeader header;
            std::string error;
            ProxyRead read = d.proxy->advance(d.fd, header, error);
            if (read == ProxyRead::more) return;
            if (read == ProxyRead::closed) return probe(key);
            if (read == ProxyRead::invalid) {
                count_bad_proxy_header();
                log.at(Priority::warning, "connection from %s on %s refused: %s; not recorded", address_text(d.peer).c_str(), where, error.c_str());
                return close_door(key);
            }
            if (!header.local) d.peer = header.source;
            d.proxy.reset();
        }
        uint8_t first;
        ssize_t n = recv(d.fd, &first, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return probe(key);
        int fd = d.fd;
        sockaddr_storage peer = d.peer;
        size_t listener = d.listener;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        doors.erase(found);
        start_call(listeners[listener], fd, peer);
    }

    void probe(uint64_t key) {
        count_probe();
        Door& d = doors[key];
        log.at(Priority::debug, "connection from %s on %s closed before its first byte: a probe, not recorded",
               address_text(d.peer).c_str(), listeners[d.listener].text.c_str());
        close_door(key);
    }

    void close_door(uint64_t key) {
        auto found = doors.find(key);
        if (found == doors.end()) return;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, found->second.fd, nullptr);
        close(found->second.fd);
        doors.erase(found);
    }

    void start_call(Listener& l, int fd, const sockaddr_storage& peer) {
        // A call now could not be kept, nor even its row: hung up before it costs the store more.
        if (commits->failing()) {
            log.line("call from %s on %s refused: the store is failing; not recorded", address_text(peer).c_str(), l.text.c_str());
            close(fd);
            return;
        }
        TimeNs now = monotonic_now();
        auto call = std::make_unique<Call>(++last_id, options.limits, options.answer_delay, now);
        call->row.id = call->id;
        call->row.listener = l.text;
        call->row.peer = address_text(peer);
        call->row.started = utc_now_text();
        ++stats.calls;
        call->connection = l.target.scheme == Scheme::tls ? tls_connection(fd, *tls) : tcp_connection(fd);
        if (!call->connection) {
            refuse(*call, "TLS: out of memory");
            return;
        }
        if (static_cast<int>(calls.size()) >= options.most_calls) {
            count_refused_at_limit();
            refuse(*call, "too many calls at once");
            return;
        }
        Call& c = *call;
        calls.emplace(c.id, std::move(call));
        set_calls_up(calls.size());
        c.interest = EPOLLIN;
        watch(fd, EPOLLIN, tag(CALL, static_cast<uint64_t>(c.id)));
        log.line("call %lld: from %s on %s", static_cast<long long>(c.id), c.row.peer.c_str(), c.row.listener.c_str());
        call_ready(c, EPOLLIN);
    }

    void refuse(Call& call, const char* reason) {
        call.session.end(Outcome::refused, reason);
        log.line("call %lld: from %s on %s refused: %s", static_cast<long long>(call.id), call.row.peer.c_str(),
                 call.row.listener.c_str(), reason);
        record_end(call);
        // Not in the table: the unique_ptr that holds it ends it here.
    }

    void call_ready(Call& call, uint32_t events) {
        if (!call.handshaken && !handshake(call)) return;
        if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN)) {
            hang_up(call, "the connection broke");
            return;
        }
        pump(call);
    }

    bool handshake(Call& call) {
        std::string error;
        Io io = call.connection->handshake(error);
        if (io == Io::again) {
            update_interest(call);
            return false;
        }
        if (io != Io::done) {
            std::string reason = "TLS handshake: " + (error.empty() ? std::string("closed") : error);
            call.row.reason = reason;
            call.session.end(Outcome::refused, "TLS handshake failed");
            log.line("call %lld: refused: %s", static_cast<long long>(call.id), reason.c_str());
            finish(call);
            return false;
        }
        call.handshaken = true;
        call.row.subject = call.connection->subject();
        if (!call.row.subject.empty())
            log.line("call %lld: client certificate %s", static_cast<long long>(call.id), call.row.subject.c_str());
        commits->call(call.row);   // the call is on record from its start
        return true;
    }

    // Bytes into the session while it wants them: first what a paused session left, then the
    // socket (and TLS's own buffer), a few reads a turn.
    void pump(Call& call) {
        TimeNs now = monotonic_now();
        for (int reads = 0; reads <= READS_PER_TURN && call.session.wants_bytes(); ) {
            if (call.input_at < call.input_length) {
                size_t taken = call.session.take(call.input + call.input_at, call.input_length - call.input_at, now);
                call.input_at += taken;
                if (after_take(call, now)) return;
                continue;
            }
            if (stopping) break;
            std::string error;
            size_t got = 0;
            Io io = call.connection->read(call.input, sizeof call.input, got, error);
            ++reads;
            if (io == Io::again) break;
            if (io == Io::closed) {
                hang_up(call, "the caller hung up");
                return;
            }
            if (io == Io::failed) {
                hang_up(call, "the connection failed");
                return;
            }
            call.input_at = 0;
            call.input_length = got;
        }
        if (call.session.wants_bytes() && call.connection->buffered()) backlog.push_back(call.id);
        update_interest(call);
    }

    void pump_backlog() {
        backlog_now.swap(backlog);
        for (int64_t id : backlog_now) {
            auto found = calls.find(id);
            if (found != calls.end() && found->second->connection) pump(*found->second);
        }
        backlog_now.clear();
    }

    // True when the call has gone.
    bool after_take(Call& call, TimeNs now) {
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
            ++stats.frames;
            commits->claim(static_cast<uint64_t>(call.id), row);
        }
        if (s.answer_pending()) answers.push(Due{s.answer_due(), call.id});
        (void)now;
        return false;
    }

    void committed(int64_t id, bool ok, TimeNs now) {
        auto found = calls.find(id);
        if (found == calls.end()) return;
        Call& call = *found->second;
        call.committing = false;
        call.session.stored(ok, now);
        if (!ok) log.line("call %lld: frame %d not stored, no ACK", static_cast<long long>(id), call.session.claim().sequence);
        if (call.session.ended()) {
            finish(call);
            return;
        }
        if (call.session.answer_pending()) answers.push(Due{call.session.answer_due(), id});
    }

    void answer_due(TimeNs now) {
        while (!answers.empty() && answers.top().at <= now) {
            Due due = answers.top();
            answers.pop();
            auto found = calls.find(due.call);
            if (found == calls.end()) continue;
            Call& call = *found->second;
            CallSession& s = call.session;
            // A NAK replaced by a later one, or an ACK not yet earned, leaves a stale entry.
            if (!s.answer_pending() || s.answer_due() > now || call.committing) continue;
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
            if (byte == ACK) ++stats.acknowledged;
            s.answered(now);
            pump(call);   // what the caller sent meanwhile is its next frame
        }
    }

    void sweep(TimeNs now) {
        next_sweep = now + SWEEP_EVERY;
        std::vector<int64_t> ended;
        for (auto& [id, call] : calls) {
            call->session.check_time(now);
            if (call->session.ended()) ended.push_back(id);
        }
        for (int64_t id : ended) finish(*calls[id]);
        std::vector<uint64_t> silent;
        for (auto& [key, door] : doors)
            if (now - door.opened >= options.limits.idle) silent.push_back(key);
        for (uint64_t key : silent) {
            log.at(Priority::debug, "connection from %s closed: no byte in %lld s; not recorded", address_text(doors[key].peer).c_str(),
                   static_cast<long long>(options.limits.idle / NS_PER_SECOND));
            close_door(key);
        }
    }

    void hang_up(Call& call, const char* why) {
        call.session.end(Outcome::cut_off, why);
        finish(call);
    }

    // The call ends: the connection closes at once; its row is written once no frame of it is
    // still with the commit thread, so that the row's counts are final.
    void finish(Call& call) {
        if (call.connection) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, call.connection->fd(), nullptr);
            call.connection->close_politely();
            call.connection.reset();
        }
        if (call.committing) return;
        const CallCounts& n = call.session.counts();
        log.line("call %lld: ended, %s (%s): %d frame(s), %d acknowledged, %d NAK(s), %d possible resend(s)%s%s",
                 static_cast<long long>(call.id), outcome_name(call.session.outcome()), call.session.reason(), n.frames,
                 n.acknowledged, n.naks, n.resends, *call.session.last_bad() ? "; last bad frame: " : "",
                 call.session.last_bad());
        record_end(call);
        calls.erase(call.id);
        set_calls_up(calls.size());
    }

    void record_end(Call& call) {
        call.row.ended = utc_now_text();
        call.row.outcome = call.session.outcome();
        if (call.row.reason.empty()) call.row.reason = call.session.reason();
        call.row.counts = call.session.counts();
        count_call_ended(call.row.outcome, call.row.counts);
        commits->call(call.row);
    }

    void update_interest(Call& call) {
        if (!call.connection) return;
        uint32_t want = 0;
        bool reading = !stopping && call.session.wants_bytes() && call.handshaken;
        if (!call.handshaken || reading) want |= EPOLLIN;
        if (call.connection->wants_write()) want |= EPOLLOUT;
        if (want == call.interest) return;
        call.interest = want;
        watch(call.connection->fd(), want, tag(CALL, static_cast<uint64_t>(call.id)), EPOLL_CTL_MOD);
    }
};

Server::Server(const ServeOptions& options, Store& store, Log& log) : impl_(std::make_unique<Impl>(options, store, log)) {}
Server::~Server() = default;
bool Server::open(std::string& error) { return impl_->open(error); }
const std::vector<std::string>& Server::listening() const { return impl_->listening; }
int Server::run() { return impl_->run(); }
void Server::stop() {
    impl_->stop_asked = true;
    impl_->wake();
}
ServeStats Server::stats() const { return impl_->stats; }
