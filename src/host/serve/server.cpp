// src/host/serve/server.cpp — the receiver put together: its listeners, the commit stream whose
// results go back to the loop that waits for each, and the loops on their threads.
#include "host/serve/server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/serve/loop.h"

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

    Impl(const ServeOptions& o, Store& s, Log& l) : options(o), store(s), log(l), shared(options, l) {}

    ~Impl() {
        shared.commits.reset();
        shared.loops.clear();
        for (Listener& l : shared.listeners) close(l.fd);
    }

    bool open(std::string& error) {
        if (!open_listeners(error)) return false;
        shared.store = &store;
        std::string store_error;
        int abandoned = store.close_abandoned(utc_now_text(), store_error);
        if (abandoned > 0) log.line("store: %d call(s) left open by an earlier run recorded as cut off", abandoned);
        if (abandoned < 0) log.at(Priority::warning, "store: %s", store_error.c_str());
        size_t threads = options.threads > 0 ? static_cast<size_t>(options.threads)
                                             : std::max(1u, std::thread::hardware_concurrency());
        for (size_t i = 0; i < threads; ++i) {
            shared.loops.push_back(std::make_unique<EventLoop>(shared, i));
            if (!shared.loops.back()->open(error)) return false;
        }
        routed.resize(threads);
        shared.commits = std::make_unique<CommitQueue>(store, [this] { route_results(); });
        commits = shared.commits.get();
        return true;
    }

    bool open_listeners(std::string& error) {
        for (const std::string& text : options.listen) {
            Listener l{};
            if (!parse_listen(text, l.target, error)) return false;
            if (l.target.scheme == Scheme::tls && !shared.tls) {
                if (options.tls.cert.empty() || options.tls.key.empty()) {
                    error = text + ": a TLS listener needs --cert and --key";
                    return false;
                }
                shared.tls = TlsServerContext::create(options.tls, error);
                if (!shared.tls) return false;
            }
            uint16_t port = 0;
            l.fd = open_listener(l.target, port, error);
            if (l.fd < 0) return false;
            l.text = listen_text(l.target, port);
            shared.listeners.push_back(l);
            listening.push_back(l.text);
        }
        if (shared.listeners.empty()) {
            error = "no listener (--listen tcp://ADDR:PORT or tls://ADDR:PORT)";
            return false;
        }
        return true;
    }

    // On the commit thread, after each batch: each loop gets its own results in one hand-over.
    void route_results() {
        results.clear();
        std::string error;
        commits->take_results(results, error);
        note_store(error, commits->failing());
        for (const CommitResult& r : results) routed[std::min(token_loop(r.token), routed.size() - 1)].push_back(r);
        for (size_t i = 0; i < routed.size(); ++i) {
            if (routed[i].empty()) continue;
            shared.loops[i]->committed(routed[i]);
            routed[i].clear();
        }
    }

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
        shared.commits->flush();
        log.line("stopped: %llu call(s), %llu frame(s), %llu acknowledged, %llu commit(s), %llu refused",
                 static_cast<unsigned long long>(shared.calls.load()), static_cast<unsigned long long>(shared.frames.load()),
                 static_cast<unsigned long long>(shared.acknowledged.load()),
                 static_cast<unsigned long long>(shared.commits->stats().batches),
                 static_cast<unsigned long long>(shared.admission.refusals()));
        return *std::max_element(status.begin(), status.end());
    }
};

Server::Server(const ServeOptions& options, Store& store, Log& log) : impl_(std::make_unique<Impl>(options, store, log)) {}
Server::~Server() = default;
bool Server::open(std::string& error) { return impl_->open(error); }
const std::vector<std::string>& Server::listening() const { return impl_->listening; }
int Server::run() { return impl_->run(); }
void Server::stop() { impl_->shared.stop_all("asked to stop"); }
ServeStats Server::stats() const {
    ServeStats s;
    s.calls = impl_->shared.calls;
    s.frames = impl_->shared.frames;
    s.acknowledged = impl_->shared.acknowledged;
    if (impl_->shared.commits) s.batches = impl_->shared.commits->stats().batches;
    return s;
}
