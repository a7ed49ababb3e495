// src/host/serve/loop.h — one event loop on its own thread: the calls it was handed, their
// handshakes, reads, answers on time and limits. Every loop watches the listeners; whichever
// wakes accepts and hands each new call to the loops in turn, so that calls spread evenly over
// the cores. What the loops share (the listeners, the slots, the commit stream, the counts) is
// the ServeShared they all point at.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/serve/admission.h"
#include "host/serve/server.h"
#include "host/store/commit_queue.h"

class EventLoop;

struct Listener {
    int fd = -1;
    ListenTarget target;
    std::string text;     // as bound, the port filled in
    std::string wanted;   // as the options name it
    bool closed = false;  // by a reload: shut at once, its descriptor kept until the end so that
                          // no loop's epoll ever meets its number again as another file
};

// What a loop reads of a listener, under the lock, as it takes a connection from it.
struct ListenerView {
    int fd = -1;
    Scheme scheme = Scheme::tcp;
    std::string text;
};

struct ServeShared {
    ServeShared(const ServeOptions& o, Log& l);

    const ServeOptions& options;
    Log& log;
    Admission admission;
    OncePer unexpected_header_said;   // a balancer's PROXY header to a listener not told of them
    // A reload swaps them: a call keeps the context it began with (its SSL holds a reference),
    // and listeners only grow, a closed one keeping its place, so that an index stays good.
    std::shared_ptr<TlsServerContext> tls;
    std::mutex listeners_mutex;
    std::deque<Listener> listeners;
    std::unique_ptr<CommitQueue> commits;
    std::vector<std::unique_ptr<EventLoop>> loops;
    Store* store = nullptr;   // the call numbers
    std::atomic<uint64_t> calls{0}, frames{0}, acknowledged{0};
    std::atomic<unsigned> next_loop{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> draining{false};
    std::atomic<TimeNs> drain_until{0};   // the monotonic clock's
    std::atomic<bool> told_stopping{false};

    void stop_all(const char* why);   // any thread: every loop ends its calls and returns
    void drain_all();                 // any thread: no new calls; each loop returns when its last ends
    void wake_all();
    ListenerView listener(size_t index);
    std::shared_ptr<TlsServerContext> tls_now() { return std::atomic_load(&tls); }
};

// A claim's token names the loop that waits for it and the call.
constexpr int TOKEN_LOOP_SHIFT = 56;
inline uint64_t claim_token(size_t loop, uint64_t call) { return static_cast<uint64_t>(loop) << TOKEN_LOOP_SHIFT | call; }
inline size_t token_loop(uint64_t token) { return static_cast<size_t>(token >> TOKEN_LOOP_SHIFT); }
inline uint64_t token_call(uint64_t token) { return token & ((uint64_t{1} << TOKEN_LOOP_SHIFT) - 1); }

class EventLoop {
public:
    EventLoop(ServeShared& shared, size_t index);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool open(std::string& error);
    int run();   // until every call has ended after a stop; 0, or 1 on a fault

    // From any thread.
    void wake();
    void hand(int fd, const sockaddr_storage& peer, size_t listener);
    void committed(const std::vector<CommitResult>& results);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
