// tests/host/test_caller.h — the receiver on a thread of the test, and callers that speak to it
// over loopback as the program would, or as a misbehaving peer would.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "host/host_frames.h"
#include "host/metrics/metrics.h"
#include "host/serve/server.h"

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/zantcomm-host-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The receiver, serving until the fixture ends.
// The networks a test names, as --proxy-from takes them.
inline std::vector<Cidr> cidrs(const std::string& text) {
    std::vector<Cidr> out;
    std::string error;
    EXPECT_TRUE(parse_cidrs(text, out, error)) << error;
    return out;
}

// A sample of the receiver's metrics, as a scrape would read it ("name{labels}"); 0 when absent.
inline double metric_value(const std::string& sample) {
    std::string text = "\n" + metrics_text();
    size_t at = text.find("\n" + sample + " ");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + sample.size() + 2);
}

class RunningHost {
public:
    RunningHost(ServeOptions options, Store& store, const std::string& log = "/dev/null")
        : log_(log), server_(options, store, log_) {
        // As serve does: a close_notify to a caller already gone writes to a closed socket.
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        log_.open(error);
        opened_ = server_.open(error);
        error_ = error;
        if (opened_) thread_ = std::thread([this] {
            server_.run();
            ended_ = true;
        });
    }
    ~RunningHost() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }
    // After a drain: true once run() has returned, within `seconds`.
    bool ended_within(int seconds) {
        for (int i = 0; i < seconds * 20 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ended_) thread_.join();
        return ended_;
    }
    Server& server() { return server_; }
    bool opened() const { return opened_; }
    const std::string& error() const { return error_; }
    int port(size_t listener = 0) const {
        const std::string& l = server_.listening().at(listener);
        return std::atoi(l.substr(l.rfind(':') + 1).c_str());
    }

private:
    Log log_;
    Server server_;
    bool opened_ = false;
    std::atomic<bool> ended_{false};
    std::string error_;
    std::thread thread_;
};

// A caller on a plain socket, every wait bounded so that no test can hang.
class TestCaller {
public:
    // `from`: an IPv4 address of the loopback's (127.0.0.2, ...) to call from.
    explicit TestCaller(int port, const char* address = "127.0.0.1", const char* from = nullptr) {
        bool v6 = std::string(address).find(':') != std::string::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage a{};
        socklen_t length;
        if (v6) {
            auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, address, &a6.sin6_addr);
            length = sizeof a6;
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(a);
            a4.sin_family = AF_INET;
            a4.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address, &a4.sin_addr);
            length = sizeof a4;
        }
        if (from) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            inet_pton(AF_INET, from, &own.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own);
        }
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
    }
    ~TestCaller() { close(fd_); }

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // The next byte from the receiver: -1 when it closed the call, -2 when nothing came in time.
    int answer(int wait_ms = 5000) {
        timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        uint8_t byte;
        ssize_t n = recv(fd_, &byte, 1, 0);
        if (n == 1) return byte;
        return n == 0 || (n < 0 && errno == ECONNRESET) ? -1 : -2;
    }
    int fd() const { return fd_; }
    // ADDR:PORT as the receiver records this caller.
    std::string address() const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        return address_text(a);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};
