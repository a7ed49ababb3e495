// src/host/net/connection.cpp — a caller's connection, plain or TLS, never blocking.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/net/net.h"
#include "tls/tls.h"

namespace {
// Puts a plain socket and an OpenSSL session behind the same non-blocking calls, so that a loop
// can drive either one by its Io results. A connection is made by one of the two functions at the
// end, owns its descriptor from then on and closes it when destroyed. Calls that cannot proceed
// answer again, and wants_write tells whether to wait for the socket to become writable. For TLS,
// handshake is repeated until done, and the OpenSSL failures of handshake, read and write pass
// through settle, which turns them into an Io.
class TcpConnection : public Connection {
public:
    explicit TcpConnection(int fd) : Connection(fd) {}
    ~TcpConnection() override { ::close(fd_); }

    Io handshake(std::string&) override { return Io::done; }

    Io read(uint8_t* into, size_t size, size_t& got, std::string& error) override {
        ssize_t n = ::recv(fd_, into, size, 0);
        got = n > 0 ? static_cast<size_t>(n) : 0;
        if (n > 0) return Io::done;
        if (n == 0) return Io::closed;
        // An interrupted call counts as again too: nothing was transferred, and the caller simply
        // repeats it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::again;
        error = std::strerror(errno);
        return Io::failed;
    }

    Io write(const uint8_t* bytes, size_t size, size_t& put, std::string& error) override {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        put = n > 0 ? static_cast<size_t>(n) : 0;
        wants_write_ = false;
        if (n >= 0) return Io::done;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            wants_write_ = true;
            return Io::again;
        }
        error = std::strerror(errno);
        return Io::failed;
    }

    bool buffered() const override { return false; }
    bool wants_write() const override { return wants_write_; }
    void close_politely() override { ::shutdown(fd_, SHUT_RDWR); }
    std::string subject() const override { return ""; }

private:
    bool wants_write_ = false;
};

class TlsConnection : public Connection {
public:
    TlsConnection(int fd, SSL* ssl) : Connection(fd), ssl_(ssl) {}
    ~TlsConnection() override {
        // The session goes before the descriptor it uses. SSL_set_fd leaves closing the descriptor
        // to its owner, hence the separate close.
        SSL_free(ssl_);
        ::close(fd_);
    }

    Io handshake(std::string& error) override {
        int rc = SSL_accept(ssl_);
        if (rc == 1) {
            read_subject();
            return Io::done;
        }
        return settle(rc, error);
    }

    Io read(uint8_t* into, size_t size, size_t& got, std::string& error) override {
        got = 0;
        int rc = SSL_read_ex(ssl_, into, size, &got);
        return rc == 1 ? Io::done : settle(0, error);
    }

    Io write(const uint8_t* bytes, size_t size, size_t& put, std::string& error) override {
        put = 0;
        // After again, OpenSSL expects the retry to offer the same data.
        int rc = SSL_write_ex(ssl_, bytes, size, &put);
        return rc == 1 ? Io::done : settle(0, error);
    }

    // Decrypted bytes held inside OpenSSL do not make the socket readable, so a loop that only
    // polls would leave them waiting.
    bool buffered() const override { return SSL_pending(ssl_) > 0; }
    bool wants_write() const override { return wants_write_; }
    void close_politely() override {
        // SSL_shutdown is an error before the handshake has finished. Called once, it sends
        // close_notify and does not wait for the peer's.
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    }
    std::string subject() const override { return subject_; }

private:
    Io settle(int rc, std::string& error) {
        int code = SSL_get_error(ssl_, rc);
        // TLS may need to write in order to read, and the reverse, so the direction comes from
        // OpenSSL's code and not from the call that was made.
        wants_write_ = code == SSL_ERROR_WANT_WRITE;
        switch (code) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return Io::again;
        case SSL_ERROR_ZERO_RETURN:
            return Io::closed;
        case SSL_ERROR_SYSCALL:
            // With errno 0 the peer ended the stream without a TLS goodbye, which is reported as
            // closed; a set errno is a failure.
            error = errno ? std::strerror(errno) : "connection closed without close_notify";
            ERR_clear_error();
            return errno ? Io::failed : Io::closed;
        default:
            // OpenSSL 3 reports a peer gone without close_notify so: a close, not a fault.
            if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                error = "connection closed without close_notify";
                ERR_clear_error();
                return Io::closed;
            }
            error = tls_error_text("connection lost");
            return Io::failed;
        }
    }

    void read_subject() {
        // This call hands over a reference, released by X509_free below. It gives null when the
        // client sent no certificate, and the subject then stays empty.
        X509* peer = SSL_get_peer_certificate(ssl_);
        if (!peer) return;
        BIO* out = BIO_new(BIO_s_mem());
        X509_NAME_print_ex(out, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
        char* text = nullptr;
        long size = BIO_get_mem_data(out, &text);
        // The text belongs to the BIO, so it is copied before BIO_free.
        subject_.assign(text, static_cast<size_t>(size));
        BIO_free(out);
        X509_free(peer);
    }

    SSL* ssl_;
    bool wants_write_ = false;
    std::string subject_;
};
}  // namespace

std::unique_ptr<Connection> tcp_connection(int fd) { return std::make_unique<TcpConnection>(fd); }

// Takes over `fd` even on failure: it is closed here before null is returned, so the caller must
// not close it again.
std::unique_ptr<Connection> tls_connection(int fd, TlsServerContext& context) {
    SSL* ssl = SSL_new(context.context());
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<TlsConnection>(fd, ssl);
}
