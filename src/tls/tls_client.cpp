// src/tls/tls_client.cpp — OpenSSL behind the network modem's TLS, inside the TLS module.
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tls/tls.h"
#include "tls/tls_module.h"

namespace {
// Runs the client side of TLS over a descriptor the caller supplies. tls_openssl_client() turns
// the options into one configured SSL_CTX, and open_session() makes an SSL from it for each
// descriptor and host. A session's handshake() has to reach done before read() and write() carry
// data. Where OpenSSL needs the socket first, the call returns want_read or want_write, and the
// caller repeats it once the socket is ready. Handshake, read and write all pass an unsuccessful
// result to step_of(), which turns it into a step and, for a failure, a sentence.
class OpenSslClientContext : public TlsClientContext {
public:
    OpenSslClientContext(SSL_CTX* ctx, bool insecure) : ctx_(ctx), insecure_(insecure) {}
    ~OpenSslClientContext() override;
    bool insecure() const override { return insecure_; }
    std::unique_ptr<TlsSession> open_session(int fd, const std::string& host) const override;

private:
    SSL_CTX* ctx_;
    bool insecure_;
};

class OpenSslSession : public TlsSession {
public:
    OpenSslSession(SSL_CTX* context, int fd, const std::string& host);
    ~OpenSslSession() override;

    TlsStep handshake(std::string* error) override;
    size_t read(unsigned char* into, size_t most, TlsStep* step, std::string* error) override;
    size_t write(const unsigned char* from, size_t count, TlsStep* step, std::string* error) override;
    bool holds_bytes() const override;
    void close_notify() override;
    std::string version() const override;
    std::string cipher() const override;
    std::string peer_subject() const override;

private:
    TlsStep step_of(int result, std::string* error);
    // Owned, and null when SSL_new() failed; handshake() is where that gets reported.
    SSL* ssl_;
};
}  // namespace

std::unique_ptr<TlsClientContext> tls_openssl_client(const TlsOptions& options, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *error = tls_error_text("no TLS context");
        return nullptr;
    }
    // Wrapped before any setting is made, so each early return below frees the SSL_CTX through the
    // destructor.
    std::unique_ptr<TlsClientContext> made(new OpenSslClientContext(ctx, options.insecure));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A write may end after part of the data, and a repeated write may pass the same bytes from
    // another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, options.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    // Loaded under --insecure too, so an unreadable --ca file ends the setup even where the verify
    // result would not.
    bool loaded = options.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                          : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
        *error = (options.ca_file.empty() ? std::string("the system's CA store") : "--ca " + options.ca_file) + ": " +
                 tls_error_text("cannot be read");
        return nullptr;
    }
    // True when exactly one is given: a certificate without a key compares false with true, while
    // both or neither compare equal.
    if (options.cert_file.empty() != options.key_file.empty()) {
        *error = "--cert and --key go together";
        return nullptr;
    }
    if (!options.cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
            *error = "--cert " + options.cert_file + ": " + tls_error_text("cannot be read");
            return nullptr;
        }
        // The certificate goes in first, because the key is checked against the one already in the
        // context.
        if (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            *error = "--key " + options.key_file + ": " + tls_error_text("does not match the certificate");
            return nullptr;
        }
    }
    return made;
}

OpenSslClientContext::~OpenSslClientContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsSession> OpenSslClientContext::open_session(int fd, const std::string& host) const {
    return std::make_unique<OpenSslSession>(ctx_, fd, host);
}

// The name is checked against the certificate, and sent (SNI) unless it is an address.
OpenSslSession::OpenSslSession(SSL_CTX* context, int fd, const std::string& host) : ssl_(SSL_new(context)) {
    // A constructor has no result to return, so the null stays until handshake() turns it into a
    // failed step.
    if (ssl_ == nullptr) return;
    // The descriptor is only borrowed: SSL_free() leaves it open, and closing it stays with the
    // caller.
    SSL_set_fd(ssl_, fd);
    // Only the subjectAltName names a host, as current TLS clients hold: a certificate whose
    // common name alone matches was never meant for it.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // An address is checked against the certificate's IP entries; only a name is sent.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
    }
}

OpenSslSession::~OpenSslSession() { SSL_free(ssl_); }

// Why a call failed, said as what happened on the wire; the certificate's check is named only
// where it was the cause (under --insecure its result stays set for the whole call).
TlsStep OpenSslSession::step_of(int result, std::string* error) {
    // Saved first, since later calls may overwrite errno.
    int system_error = errno;
    int code = SSL_get_error(ssl_, result);
    switch (code) {
    case SSL_ERROR_WANT_READ: return TlsStep::want_read;
    case SSL_ERROR_WANT_WRITE: return TlsStep::want_write;
    // The peer sent close_notify, an orderly end, so the error text is left untouched.
    case SSL_ERROR_ZERO_RETURN: return TlsStep::done;
    default: break;
    }
    // Only peeked at, so that tls_error_text() in the last branch can still take the queue's text.
    unsigned long last = ERR_peek_last_error();
    // Reason numbers are counted per library, so one from outside the SSL library becomes 0 and
    // matches none of the SSL reasons below.
    int reason = ERR_GET_LIB(last) == ERR_LIB_SSL ? ERR_GET_REASON(last) : 0;
    if (ERR_GET_LIB(last) == ERR_LIB_SYS) system_error = ERR_GET_REASON(last);
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        *error = SSL_has_pending(ssl_) == 1 ? "the carrier cut the connection in the middle of a TLS record"
                                            : "the carrier cut the connection without TLS close_notify";
    } else if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        *error = std::string("certificate verify failed: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
    } else if (reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC) {
        *error = "a TLS record failed its check (bad record MAC): it was changed on the way";
    } else if (code == SSL_ERROR_SYSCALL && system_error == ECONNRESET) {
        *error = "the connection was reset";
    } else if (code == SSL_ERROR_SYSCALL && system_error != 0) {
        *error = std::strerror(system_error);
    } else {
        *error = tls_error_text("the connection was lost");
    }
    // The queue belongs to the thread, and an entry left in it would make SSL_get_error() misjudge
    // a later call.
    ERR_clear_error();
    return TlsStep::failed;
}

TlsStep OpenSslSession::handshake(std::string* error) {
    if (ssl_ == nullptr) {
        *error = tls_error_text("no TLS session");
        return TlsStep::failed;
    }
    int result = SSL_connect(ssl_);
    if (result == 1) return TlsStep::done;
    TlsStep step = step_of(result, error);
    // Here done can only mean that the peer closed before the handshake finished; passed on as it
    // is, it would read as success.
    if (step != TlsStep::done) return step;
    *error = "the carrier closed the connection " + (error->empty() ? std::string("during it") : *error);
    return TlsStep::failed;
}

size_t OpenSslSession::read(unsigned char* into, size_t most, TlsStep* step, std::string* error) {
    size_t got = 0;
    int result = SSL_read_ex(ssl_, into, most, &got);
    // The step is not written on success, so the caller goes by the count first and looks at the
    // step only when it is 0.
    if (result == 1) return got;
    *step = step_of(result, error);
    return 0;
}

size_t OpenSslSession::write(const unsigned char* from, size_t count, TlsStep* step, std::string* error) {
    size_t sent = 0;
    // May take less than count: of 40000 bytes, one full record holds 16384, leaving 23616 for the
    // caller's next call.
    int result = SSL_write_ex(ssl_, from, count, &sent);
    if (result == 1) return sent;
    *step = step_of(result, error);
    return 0;
}

// Bytes OpenSSL has already taken off the socket no longer make it readable, so waiting on the
// descriptor alone could stall with data at hand.
bool OpenSslSession::holds_bytes() const { return SSL_has_pending(ssl_) == 1; }

void OpenSslSession::close_notify() {
    // Sent only after a finished handshake, as SSL_shutdown() fails during one. A single call
    // sends our close_notify without waiting for the peer's.
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string OpenSslSession::version() const { return SSL_get_version(ssl_); }

std::string OpenSslSession::cipher() const { return SSL_get_cipher_name(ssl_); }

std::string OpenSslSession::peer_subject() const {
    // This call hands over a reference, released below once the subject is copied, because the
    // name belongs to the certificate. Subjects longer than 255 characters are cut to fit the
    // buffer.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "(no certificate)";
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
    X509_free(peer);
    return text;
}
