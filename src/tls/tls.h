// src/tls/tls.h — TLS for both ends, TLS 1.2 or newer. The network modem's side: one client
// context for the run (the carrier's certificate checked against the system's CA store or --ca,
// a client certificate where the carrier asks for one), and a session per call over a
// non-blocking socket. The receiver's side: its server context (its certificate and key, and
// where asked the CA its callers' certificates must be signed by).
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

class TlsClientContext {
public:
    // nullptr, with the reason, when a file cannot be used.
    static std::unique_ptr<TlsClientContext> create(const TlsOptions& options, std::string* error);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    bool insecure() const { return insecure_; }
    ssl_ctx_st* context() const { return ctx_; }

private:
    TlsClientContext(ssl_ctx_st* ctx, bool insecure) : ctx_(ctx), insecure_(insecure) {}
    ssl_ctx_st* ctx_;
    bool insecure_;
};

enum class TlsStep { done, want_read, want_write, failed };

// One call's TLS over `fd`, which stays the caller's.
class TlsSession {
public:
    TlsSession(const TlsClientContext& context, int fd, const std::string& host);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    TlsStep handshake(std::string* error);
    // Bytes moved (> 0); 0 with `step` saying why none moved: want_read/want_write (try again),
    // done (the peer closed with close_notify), failed (with `error`: a cut, a reset, a spoiled record...).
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

// OpenSSL's oldest queued error as text (the queue then emptied), or `fallback` when none.
std::string tls_error_text(const char* fallback);

struct TlsFiles {
    std::string cert, key, client_ca;   // client_ca empty: callers need no certificate
};

class TlsServerContext {
public:
    // nullptr, with the file and OpenSSL's reason, when a file cannot be used.
    static std::unique_ptr<TlsServerContext> create(const TlsFiles& files, std::string& error);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    ssl_ctx_st* context() const { return ctx_; }

private:
    explicit TlsServerContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};
