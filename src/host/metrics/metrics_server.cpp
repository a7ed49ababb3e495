// src/host/metrics/metrics_server.cpp — HTTP/1.0 and 1.1 GET for /metrics and /healthz on a
// thread of its own: one poll over a few clients, each answered once and closed. A scraper that
// stalls or floods is bounded (a small request, a deadline, a few clients at once), so the
// metrics never cost the calls anything.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "host/metrics/metrics.h"
#include "host/net/net.h"

namespace {
constexpr size_t MOST_CLIENTS = 16;
constexpr size_t REQUEST_BYTES = 4096;
// A scraper sends its request at once: one slower than this holds a slot another needs, and a
// scrape behind slow clients is answered within it.
constexpr TimeNs HEAD_DEADLINE = NS_PER_SECOND;
constexpr TimeNs CLIENT_DEADLINE = 5 * NS_PER_SECOND;   // the answer's, for a reader that stalls
// After a 431 the rest of the request is read and dropped for a moment, so that closing with
// unread input does not reset the connection before the client has read the answer.
constexpr TimeNs DRAIN_FOR = 250 * NS_PER_MS;
constexpr int DRAIN_READS_A_TURN = 16;
constexpr int POLL_MS = 100;

// Monotonic time, so that setting the system clock neither cuts off clients nor keeps them.
TimeNs now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<TimeNs>(t.tv_sec) * NS_PER_SECOND + t.tv_nsec;
}

struct Client {
    int fd;
    TimeNs deadline;           // for the request's head, then for the answer
    std::string in, out;
    size_t sent = 0;
    bool draining = false;     // the answer is out and the write side shut; input is dropped
};

std::string response(int status, const char* reason, const char* type, const std::string& body, bool head) {
    // A HEAD answer keeps the Content-Length of the body it leaves out, as HTTP allows.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
           (head ? "" : body);
}

// An absolute-form target (http://host:port/metrics) as its path, as HTTP/1.1 servers must take it.
std::string origin_form(const std::string& target) {
    size_t scheme = target.find("://");
    if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
    size_t path = target.find('/', scheme + 3);
    return path == std::string::npos ? "/" : target.substr(path);
}

// The answer to a request's head; only its first line matters.
std::string answer(const std::string& request) {
    const char* text = "text/plain; charset=utf-8";
    size_t end = request.find_first_of("\r\n");
    std::string line = request.substr(0, end);
    size_t space = line.find(' '), second = line.find(' ', space + 1);
    if (space == std::string::npos || second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0)
        return response(400, "Bad Request", text, "bad request\n", false);
    std::string method = line.substr(0, space), target = line.substr(space + 1, second - space - 1);
    bool head = method == "HEAD";
    if (method != "GET" && !head) return response(405, "Method Not Allowed", text, "GET or HEAD only\n", false);
    target = origin_form(target.substr(0, target.find('?')));
    if (target == "/metrics") return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics_text(), head);
    if (target == "/healthz") {
        std::string why;
        if (store_healthy(why)) return response(200, "OK", text, "ok\n", head);
        return response(503, "Service Unavailable", text, "the store takes no writes: " + why + "\n", head);
    }
    return response(404, "Not Found", text, "/metrics or /healthz\n", head);
}
}  // namespace

struct MetricsServer::Impl {
    int listen_fd = -1;
    int stop_fd = -1;
    std::vector<Client> clients;
    std::thread thread;

    // Also runs when start() gives up halfway, hence the checks for a thread and for each
    // descriptor. The join comes before the closes because the thread polls these descriptors and
    // changes `clients`.
    ~Impl() {
        uint64_t one = 1;
        if (thread.joinable()) {
            ssize_t ignored = write(stop_fd, &one, sizeof one);
            (void)ignored;
            thread.join();
        }
        for (Client& c : clients) close(c.fd);
        if (listen_fd >= 0) close(listen_fd);
        if (stop_fd >= 0) close(stop_fd);
    }

    void run() {
        for (;;) {
            bool room = clients.size() < MOST_CLIENTS ||
                        std::any_of(clients.begin(), clients.end(), [](const Client& c) { return c.out.empty(); });
            std::vector<pollfd> fds = {{stop_fd, POLLIN, 0}, {listen_fd, static_cast<short>(room ? POLLIN : 0), 0}};
            for (const Client& c : clients)
                fds.push_back({c.fd, static_cast<short>(c.out.empty() || c.draining ? POLLIN : POLLOUT), 0});
            if (poll(fds.data(), fds.size(), POLL_MS) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            TimeNs now = now_ns();
            for (size_t i = clients.size(); i-- > 0;)
                if (fds[i + 2].revents || now >= clients[i].deadline)
                    if (!serve(clients[i], now)) {
                        close(clients[i].fd);
                        clients.erase(clients.begin() + static_cast<long>(i));
                    }
            if (fds[1].revents & POLLIN) take(now);
        }
    }

    // When every slot is taken, the client that has been sending its request longest gives its
    // slot up: slow clients cannot keep a scrape waiting in the backlog behind them.
    void take(TimeNs now) {
        for (size_t i = 0; i < MOST_CLIENTS; ++i) {
            if (clients.size() >= MOST_CLIENTS && !evict_slowest()) return;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            clients.push_back(Client{fd, now + HEAD_DEADLINE, {}, {}});
        }
    }

    bool evict_slowest() {
        auto slowest = clients.end();
        for (auto c = clients.begin(); c != clients.end(); ++c)
            if (c->out.empty() && (slowest == clients.end() || c->deadline < slowest->deadline)) slowest = c;
        if (slowest == clients.end()) return false;
        close(slowest->fd);
        clients.erase(slowest);
        return true;
    }

    // False once the client is done with (answered, gone, or out of time).
    static bool serve(Client& c, TimeNs now) {
        if (now >= c.deadline) return false;
        if (c.draining) return drain(c);
        if (c.out.empty()) {
            char buffer[1024];
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            if (n == 0) return false;
            c.in.append(buffer, static_cast<size_t>(n));
            bool whole = c.in.find("\r\n\r\n") != std::string::npos || c.in.find("\n\n") != std::string::npos;
            if (!whole && c.in.size() < REQUEST_BYTES) return true;
            c.out = whole ? answer(c.in) : response(431, "Request Header Fields Too Large", "text/plain", "too long\n", false);
            c.deadline = now + CLIENT_DEADLINE;
        }
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.sent += static_cast<size_t>(n);
        if (c.sent < c.out.size()) return true;
        shutdown(c.fd, SHUT_WR);
        c.draining = true;
        c.deadline = now + DRAIN_FOR;
        return drain(c);
    }

    // Until the client closes its side or the drain's time is up.
    static bool drain(Client& c) {
        char buffer[4096];
        for (int reads = 0; reads < DRAIN_READS_A_TURN; ++reads) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
        return true;
    }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; destroying impl_ is what stops the thread.
MetricsServer::~MetricsServer() = default;

std::unique_ptr<MetricsServer> MetricsServer::start(const std::string& url, std::string& bound, std::string& error) {
    ListenTarget target;
    if (!parse_listen(url, target, error)) return nullptr;
    if (target.scheme != Scheme::tcp) {
        error = url + ": metrics are served on tcp:// only";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    uint16_t port = 0;
    impl->listen_fd = open_listener(target, port, error);
    if (impl->listen_fd < 0) return nullptr;
    impl->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->stop_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    bound = listen_text(target, port);
    // The thread keeps a plain pointer: moving the unique_ptr below does not move the Impl it
    // owns.
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}
