// src/platform/linux/tls_client.h — the network modem's TLS: one client context for the run
// (TLS 1.2 or newer, the carrier's certificate checked against the system's CA store or --ca,
// a client certificate where the carrier asks for one), and a session per call over a
// non-blocking socket.
#pragma once
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

struct TlsOptions {
    std::string ca_file;     // empty: the system's CA store
    std::string cert_file;   // with key_file: the client certificate
    std::string key_file;
    bool insecure = false;   // the certificate is not checked; said on stderr at the end
};

class TlsContext {
public:
    // nullptr, with the reason, when a file cannot be used.
    static std::unique_ptr<TlsContext> create(const TlsOptions& options, std::string* error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    bool insecure() const { return insecure_; }
    ssl_ctx_st* context() const { return ctx_; }

private:
    TlsContext(ssl_ctx_st* ctx, bool insecure) : ctx_(ctx), insecure_(insecure) {}
    ssl_ctx_st* ctx_;
    bool insecure_;
};

enum class TlsStep { done, want_read, want_write, failed };

// One call's TLS over `fd`, which stays the caller's.
class TlsSession {
public:
    TlsSession(const TlsContext& context, int fd, const std::string& host);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    TlsStep handshake(std::string* error);
    // Bytes moved (> 0); 0 with `step` saying why none moved: want_read/want_write (try again),
    // done (the peer closed; `error` says so if it did without close_notify), failed (with `error`).
    size_t read(unsigned char* into, size_t most, TlsStep* step, std::string* error);
    size_t write(const unsigned char* from, size_t count, TlsStep* step, std::string* error);
    void close_notify();   // once, without waiting for the peer's

    std::string version() const;
    std::string cipher() const;
    std::string peer_subject() const;

private:
    TlsStep step_of(int result, std::string* error);
    ssl_st* ssl_;
};
