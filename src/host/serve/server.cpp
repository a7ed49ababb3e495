// src/host/serve/server.cpp — the receiver put together: its listeners, the commit stream whose
// results go back to the loop that waits for each, and the loops on their threads.
#include "host/serve/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/serve/loop.h"

// Ties the listeners, the store, the commit queue and the event loops together. open() must
// succeed before run(), which works loop 0 on the calling thread and each other loop on a thread
// of its own. Claim results come back on the commit thread, where route_results() sorts them by
// the loop named in each token and hands them over. reload() changes the listeners under their
// mutex and swaps the TLS context atomically, as the loops may be reading both at the time.
struct Server::Impl {
    ServeOptions options;
    Store& store;
    Log& log;
    ServeShared shared;
    std::vector<std::string> listening;
    std::vector<std::vector<CommitResult>> routed;   // the commit thread's, one a loop
    std::vector<CommitResult> results;
    std::string failing_because;   // while the store fails: its cause, logged once, not each retry
    CommitQueue* commits = nullptr;   // the queue's last batch, written as it ends, still reports here

    // `shared` keeps a reference to the options, so it is given the member copy, not the caller's
    // argument; `options` must therefore stay declared before it.
    Impl(const ServeOptions& o, Store& s, Log& l) : options(o), store(s), log(l), shared(options, l) {}

    ~Impl() {
        // The queue goes first: its destructor writes what is queued and joins the commit thread,
        // which may still call route_results() and so needs the loops alive.
        shared.commits.reset();
        shared.loops.clear();
        for (Listener& l : shared.listeners) close(l.fd);   // those a reload closed too
    }

    bool open(std::string& error) {
        if (!open_listeners(error)) return false;
        shared.store = &store;
        std::string store_error;
        int abandoned = store.close_abandoned(utc_now_text(), store_error);
        if (abandoned > 0) log.line("store: %d call(s) left open by an earlier run recorded as cut off", abandoned);
        // A failure here is only logged; the receiver opens all the same.
        if (abandoned < 0) log.at(Priority::warning, "store: %s", store_error.c_str());
        // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
        size_t threads = options.threads > 0 ? static_cast<size_t>(options.threads)
                                             : std::max(1u, std::thread::hardware_concurrency());
        for (size_t i = 0; i < threads; ++i) {
            shared.loops.push_back(std::make_unique<EventLoop>(shared, i));
            if (!shared.loops.back()->open(error)) return false;
        }
        // Sized before the queue exists, because the queue's constructor starts the thread that
        // fills it.
        routed.resize(threads);
        shared.commits = std::make_unique<CommitQueue>(store, [this] { route_results(); });
        // A plain pointer beside the owner: unique_ptr's reset() nulls itself before it deletes,
        // and route_results() still needs the queue during that last write.
        commits = shared.commits.get();
        return true;
    }

    bool open_listeners(std::string& error) {
        std::vector<Listener> opened;
        // No loop exists yet, so the context is written without an atomic store and the list below
        // grows without the lock.
        if (!bind_new(options, opened, error) || !context_for(options, shared.tls, error)) return false;
        if (opened.empty()) {
            error = "no listener (--listen tcp://ADDR:PORT or tls://ADDR:PORT)";
            return false;
        }
        for (Listener& l : opened) {
            shared.listeners.push_back(l);
            listening.push_back(l.text);
        }
        return true;
    }

    // Those of `o`'s listeners that are not open yet; on a failure, none (those it opened closed).
    bool bind_new(const ServeOptions& o, std::vector<Listener>& opened, std::string& error) {
        for (const std::string& text : o.listen) {
            if (open_as(text)) continue;
            Listener l{};
            uint16_t port = 0;
            // A text that does not parse leaves the descriptor at -1, so both kinds of failure
            // meet in the test below.
            if (parse_listen(text, l.target, error)) l.fd = open_listener(l.target, port, error);
            if (l.fd < 0) {
                for (Listener& done : opened) close(done.fd);
                opened.clear();
                return false;
            }
            l.text = listen_text(l.target, port);
            l.wanted = text;
            opened.push_back(l);
        }
        return true;
    }

    bool open_as(const std::string& wanted) {
        std::lock_guard<std::mutex> lock(shared.listeners_mutex);
        // Closed entries do not count, so an address dropped by one reload can be opened anew by a
        // later one.
        return std::any_of(shared.listeners.begin(), shared.listeners.end(),
                           [&](const Listener& l) { return !l.closed && l.wanted == wanted; });
    }

    // The certificate and key read afresh where a listener of `o` is TLS; `out` untouched else.
    static bool context_for(const ServeOptions& o, std::shared_ptr<TlsServerContext>& out, std::string& error) {
        bool tls = false;
        for (const std::string& text : o.listen) {
            ListenTarget target;
            std::string ignored;
            // A text that does not parse is passed over here; bind_new() is what reports it.
            tls = tls || (parse_listen(text, target, ignored) && target.scheme == Scheme::tls);
        }
        if (!tls) return true;
        if (o.tls.cert.empty() || o.tls.key.empty()) {
            error = "a TLS listener needs --cert and --key";
            return false;
        }
        std::unique_ptr<TlsServerContext> made = TlsServerContext::create(o.tls, error);
        if (!made) return false;
        out = std::move(made);
        return true;
    }

    bool reload(const ServeOptions& next, std::string& error) {
        if (shared.stopping || shared.draining) {
            error = "the receiver is stopping";
            return false;
        }
        // Starts as the context in use, so that when `next` has no TLS listener the store below
        // puts the same one back.
        std::shared_ptr<TlsServerContext> tls = shared.tls_now();
        std::vector<Listener> opened;
        // Whatever can fail comes before the first change. The context goes first, so a bad
        // certificate opens no socket.
        if (!context_for(next, tls, error) || !bind_new(next, opened, error)) return false;
        {
            std::lock_guard<std::mutex> lock(shared.listeners_mutex);
            // Entries are marked or appended, never removed: A, B reloaded to B, C becomes A
            // (closed), B, C, and B keeps index 1.
            for (Listener& l : shared.listeners) {
                if (l.closed || std::find(next.listen.begin(), next.listen.end(), l.wanted) != next.listen.end()) continue;
                shutdown(l.fd, SHUT_RDWR);
                l.closed = true;
                log.line("no longer listening on %s", l.text.c_str());
            }
            for (Listener& l : opened) {
                shared.listeners.push_back(l);
                log.line("listening on %s", l.text.c_str());
            }
        }
        std::atomic_store(&shared.tls, tls);
        shared.wake_all();
        return true;
    }

    // On the commit thread, after each batch: each loop gets its own results in one hand-over.
    void route_results() {
        results.clear();
        std::string error;
        commits->take_results(results, error);
        // Reached after a heartbeat or a retry without claims too, which is how a recovery is
        // noticed while no results come.
        note_store(error, commits->failing());
        // The token's top bits pick the loop: loop 2, call 7 goes to routed[2]. An index past the
        // end is held to the last loop, so it cannot write outside the vector.
        for (const CommitResult& r : results) routed[std::min(token_loop(r.token), routed.size() - 1)].push_back(r);
        for (size_t i = 0; i < routed.size(); ++i) {
            if (routed[i].empty()) continue;
            shared.loops[i]->committed(routed[i]);
            routed[i].clear();
        }
    }

    // Failures with causes X, X, Y give two warnings, then one notice at the first batch that
    // succeeds. The remembered cause is cleared only after the notice has tested it.
    void note_store(const std::string& error, bool failing) {
        if (!error.empty() && error != failing_because)
            log.at(Priority::warning, failing ? "store: %s; new calls are hung up until it writes again" : "store: %s", error.c_str());
        if (!failing && !failing_because.empty()) log.at(Priority::notice, "store: writing again; calls are taken");
        if (store.name_lost()) shared.stop_all("another receiver holds this receiver's name");
        if (!failing) failing_because.clear();
        else if (!error.empty()) failing_because = error;
    }

    int run() {
        for (const std::string& l : listening) log.line("listening on %s", l.c_str());
        log.line("serving on %zu loop(s)", shared.loops.size());
        // One slot a loop, each written by its own thread and read only after the joins, so no
        // lock is needed.
        std::vector<int> status(shared.loops.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 1; i < shared.loops.size(); ++i)
            threads.emplace_back([this, i, &status] {
                std::string name = "loop " + std::to_string(i);   // as top and the benchmark show it
                pthread_setname_np(pthread_self(), name.c_str());
                status[i] = shared.loops[i]->run();
            });
        status[0] = shared.loops[0]->run();
        for (std::thread& t : threads) t.join();
        // With the loops joined, none of them can queue more, so this waits for all they left and
        // the totals below include it.
        shared.commits->flush();
        log.line("stopped: %llu call(s), %llu frame(s), %llu acknowledged, %llu commit(s), %llu refused",
                 static_cast<unsigned long long>(shared.calls.load()), static_cast<unsigned long long>(shared.frames.load()),
                 static_cast<unsigned long long>(shared.acknowledged.load()),
                 static_cast<unsigned long long>(shared.commits->stats().batches),
                 static_cast<unsigned long long>(shared.admission.refusals()));
        // One loop's fault, 1, outweighs the zeros of the others.
        return *std::max_element(status.begin(), status.end());
    }
};

Server::Server(const ServeOptions& options, Store& store, Log& log) : impl_(std::make_unique<Impl>(options, store, log)) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
Server::~Server() = default;
bool Server::open(std::string& error) { return impl_->open(error); }
const std::vector<std::string>& Server::listening() const { return impl_->listening; }
int Server::run() { return impl_->run(); }
void Server::stop() { impl_->shared.stop_all("asked to stop"); }
void Server::drain() { impl_->shared.drain_all(); }
bool Server::reload(const ServeOptions& next, std::string& error) { return impl_->reload(next, error); }
// The counters are read one after another while loops may be running, so they need not belong to
// one instant.
ServeStats Server::stats() const {
    ServeStats s;
    s.calls = impl_->shared.calls;
    s.frames = impl_->shared.frames;
    s.acknowledged = impl_->shared.acknowledged;
    // There is no queue before open() has succeeded; batches then stays 0.
    if (impl_->shared.commits) s.batches = impl_->shared.commits->stats().batches;
    return s;
}
