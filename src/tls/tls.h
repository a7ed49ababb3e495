// src/tls/tls.h — TLS for both ends, TLS 1.2 or newer. The network modem's side: one client
// context for the run (the carrier's certificate checked against the system's CA store or --ca,
// a client certificate where the carrier asks for one), and a session per call over a
// non-blocking socket. The receiver's side: its server context (its certificate and key, and
// where asked the CA its callers' certificates must be signed by).
#pragma once
#include <memory>
#include <string>

struct ssl_ctx_st;

struct TlsOptions {
    std::string ca_file;     // empty: the system's CA store
    std::string cert_file;   // with key_file: the client certificate
    std::string key_file;
    bool insecure = false;   // the certificate is not checked; said on stderr at the end
};

class TlsSession;

// The program's side lives in a module of its own (tls_module.h), loaded on the first call of
// create(): a run that dials no tls:// loads no OpenSSL.
class TlsClientContext {
public:
    // nullptr, with the reason, when a file cannot be used or the module cannot be loaded.
    static std::unique_ptr<TlsClientContext> create(const TlsOptions& options, std::string* error);
    virtual ~TlsClientContext() = default;
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    virtual bool insecure() const = 0;
    // One call's TLS over `fd`, which stays the caller's; the name is checked against the
    // certificate.
    virtual std::unique_ptr<TlsSession> open_session(int fd, const std::string& host) const = 0;

protected:
    TlsClientContext() = default;
};

enum class TlsStep { done, want_read, want_write, failed };

class TlsSession {
public:
    virtual ~TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    virtual TlsStep handshake(std::string* error) = 0;
    // Bytes moved (> 0); 0 with `step` saying why none moved: want_read/want_write (try again),
    // done (the peer closed with close_notify), failed (with `error`: a cut, a reset, a spoiled record...).
    virtual size_t read(unsigned char* into, size_t most, TlsStep* step, std::string* error) = 0;
    virtual size_t write(const unsigned char* from, size_t count, TlsStep* step, std::string* error) = 0;
    // Bytes already taken off the socket and not yet read: poll() will not tell of them.
    virtual bool holds_bytes() const = 0;
    virtual void close_notify() = 0;   // once, without waiting for the peer's

    virtual std::string version() const = 0;
    virtual std::string cipher() const = 0;
    virtual std::string peer_subject() const = 0;

protected:
    TlsSession() = default;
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
