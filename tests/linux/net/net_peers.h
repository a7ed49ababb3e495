// tests/linux/net/net_peers.h — the far ends the network modem's tests call, on loopback: a
// listener, a TCP peer, a TLS peer with a certificate made for the test; and the line driven
// the way the machine drives it: calls with the clock's time, waits in poll() on its descriptor.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/i8250.h"
#include "platform/linux/net/net_modem.h"
#include "support/scratch_dir.h"

namespace net_test {
constexpr int WAIT_MS = 5000;   // a generous bound on loopback; a passing test never waits it out
const LineSettings AT_9600_8N1{12, 0x03};
const LineSettings AT_2400_7E1{48, 0x1A};

inline Nanos clock_now() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * NANOS_PER_SECOND + ts.tv_nsec;
}

struct Listener {
    int fd = -1;
    std::string port;
    std::vector<int> fillers;
    explicit Listener(const char* address = "127.0.0.1", int port_number = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_number));
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = std::to_string(ntohs(a.sin_port));
    }
    ~Listener() {
        close(fd);
        for (int f : fillers) close(f);
    }
    int take() { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK); }   // -1 while none waits
    // A backlog of one, filled and never accepted: the kernel drops every further SYN, as a
    // host that is down or behind a firewall does.
    void fall_silent(const char* address) {
        listen(fd, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        inet_pton(AF_INET, address, &a.sin_addr);
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
        usleep(100 * 1000);   // the handshakes of the fillers, on loopback
    }
};

// A port nobody listens on.
inline std::string closed_port() {
    Listener l;
    std::string port = l.port;
    return port;
}

// The line, the way the machine drives it.
struct NetRig {
    explicit NetRig(const NetCallSetup& setup) : line(setup), start(clock_now()) {
        line.settings(now(), AT_9600_8N1);
        line.control(now(), true, true);
    }
    Nanos now() const { return clock_now() - start; }
    void type(const std::string& text) {
        for (char c : text) line.transmit(now(), static_cast<uint8_t>(c));
    }
    void take_bytes() {
        uint8_t byte;
        Nanos arrived;
        for (size_t taken = 0; taken < take_most && line.receive(now(), &byte, &arrived); ++taken)
            got += static_cast<char>(byte);
    }
    bool dcd() { return (line.modem_status(now()) & MSR_DCD) != 0; }
    // Polls the line (and `also`, each pass) until `done`, for WAIT_MS at most.
    bool until(const std::function<bool()>& done, const std::function<void()>& also = nullptr) {
        Nanos give_up = now() + WAIT_MS * NANOS_PER_MS;
        for (;;) {
            take_bytes();
            if (also) also();
            if (done()) return true;
            if (now() > give_up) return false;
            struct pollfd p = {line.poll_descriptor(), POLLIN, 0};
            if (poll(&p, 1, 2) == 1) line.descriptor_readable();   // as the machine tells it
        }
    }
    bool got_text(const std::string& text) {
        return until([&] { return got.find(text) != std::string::npos; });
    }

    NetModemLine line;
    Nanos start;
    std::string got;
    size_t take_most = SIZE_MAX;   // bytes the PC takes at each look
};

inline NetCallSetup fixed(const std::string& url, const TlsClientContext* tls = nullptr) {
    NetCallSetup setup;
    setup.fixed = true;
    EXPECT_TRUE(parse_net_address(url, &setup.address)) << url;
    setup.tls = tls;
    return setup;
}

// What a TCP peer read, and whether it has seen the end of the connection.
struct TcpPeer {
    int fd = -1;
    std::string seen;
    bool ended = false;
    ~TcpPeer() {
        if (fd >= 0) close(fd);
    }
    void pump() {
        if (fd < 0 || ended) return;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) seen.append(chunk, static_cast<size_t>(n));
            if (n == 0) ended = true;
            if (n <= 0) return;
        }
    }
};

// A self-signed certificate, as PEM files: CN `name`, and `alt_names` as its subjectAltName
// ("DNS:a.example,IP:127.0.0.1"; "" for none). By default the name as a DNS or IP entry.
inline void make_certificate(const std::string& name, const std::string& cert_path, const std::string& key_path,
                             const char* alt_names = nullptr) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    bool address = name.find_first_not_of("0123456789.") == std::string::npos;
    std::string san = alt_names != nullptr ? alt_names : (address ? "IP:" : "DNS:") + name;
    if (!san.empty()) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* c = fopen(cert_path.c_str(), "w");
    PEM_write_X509(c, cert);
    fclose(c);
    FILE* k = fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The carrier's side of one TLS call, stepped without blocking.
struct TlsPeer {
    SSL_CTX* ctx;
    SSL* ssl = nullptr;
    int fd = -1;
    bool up = false, closed_cleanly = false, ended = false;
    std::string seen;
    int records_in = 0;   // application-data records read, counted as their headers come
    TlsPeer(const std::string& cert, const std::string& key) : ctx(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_msg_callback(ctx, count_record);
        SSL_CTX_set_msg_callback_arg(ctx, this);
    }
    static void count_record(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
        const unsigned char* header = static_cast<const unsigned char*>(buf);
        if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 1 && header[0] == SSL3_RT_APPLICATION_DATA)
            ++static_cast<TlsPeer*>(arg)->records_in;
    }
    ~TlsPeer() {
        SSL_free(ssl);
        if (fd >= 0) close(fd);
        SSL_CTX_free(ctx);
    }
    void step(Listener& listener) {
        if (ended) return;
        if (fd < 0) {
            fd = listener.take();
            if (fd < 0) return;
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
        }
        if (!up) {
            int r = SSL_accept(ssl);
            up = r == 1;
            if (r <= 0 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) ended = true;
            ERR_clear_error();
            return;
        }
        char chunk[512];
        for (;;) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n > 0) {
                seen.append(chunk, static_cast<size_t>(n));
                continue;
            }
            int e = SSL_get_error(ssl, n);
            closed_cleanly = e == SSL_ERROR_ZERO_RETURN;
            ended = e != SSL_ERROR_WANT_READ;
            ERR_clear_error();
            return;
        }
    }
    // The bytes on the wire that would carry `data` (with anything the session still had to
    // send before it), not sent: a test cuts or spoils them before they go.
    std::string records(const std::string& data) {
        BIO* socket = SSL_get_wbio(ssl);
        BIO_up_ref(socket);
        BIO* held = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, held);
        SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        char* bytes = nullptr;
        long size = BIO_get_mem_data(held, &bytes);
        std::string wire(bytes, static_cast<size_t>(size));
        SSL_set0_wbio(ssl, socket);
        return wire;
    }
    // The connection ends without close_notify: a FIN, or with `reset` an RST.
    void cut(bool reset) {
        if (reset) {
            struct linger now = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        close(fd);
        fd = -1;
        ended = true;
    }
};

struct TestCertificate {
    ScratchDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    explicit TestCertificate(const std::string& name, const char* alt_names = nullptr) { make_certificate(name, cert, key, alt_names); }
    // A client that trusts this certificate and nothing else.
    std::unique_ptr<TlsClientContext> client(std::string* error) const {
        TlsOptions options;
        options.ca_file = cert;
        return TlsClientContext::create(options, error);
    }
};

}  // namespace net_test
