// tests/host/tls_test.cpp — TLS listeners: a caller's frames over TLS, and with a client CA only
// callers it signed get in, their certificate's subject kept with the call.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "host/test_caller.h"

namespace {
// Certificates made by the openssl tool in the test's own folder: a CA, the server's (for
// 127.0.0.1) and a practice's signed by it, and a stranger's signed by nobody.
bool make_certificates(const std::string& dir) {
    std::string d = "'" + dir + "'";
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san -out server.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj '/O=Practice/CN=practice 42' -keyout client.key -out client.csr && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout stranger.key -out stranger.pem";
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// A TLS caller over a TestCaller's socket; empty cert: none offered.
class TlsCaller {
public:
    TlsCaller(int port, const std::string& dir, const std::string& cert) : socket_(port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, (dir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!cert.empty()) {
            SSL_CTX_use_certificate_file(ctx_, (dir + "/" + cert + ".pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/" + cert + ".key").c_str(), SSL_FILETYPE_PEM);
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, socket_.fd());
        SSL_set1_host(ssl_, "127.0.0.1");
        handshaken_ = socket_.connected() && SSL_connect(ssl_) == 1;
    }
    ~TlsCaller() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool handshaken() const { return handshaken_; }
    bool send(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
    int answer() {
        uint8_t byte;
        return SSL_read(ssl_, &byte, 1) == 1 ? byte : -1;
    }

private:
    TestCaller socket_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    bool handshaken_;
};

struct TlsHost {
    TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<RunningHost> host;
    bool ready = false;

    explicit TlsHost(bool client_ca) {
        if (!make_certificates(dir.path)) return;
        std::string error;
        store = open_store(StoreOptions{dir.path + "/claims.db"}, error);
        ServeOptions o;
        o.listen = {"tls://127.0.0.1:0"};
        o.answer_delay = 20 * NS_PER_MS;
        o.tls = TlsFiles{dir.path + "/server.pem", dir.path + "/server.key", client_ca ? dir.path + "/ca.pem" : ""};
        host = std::make_unique<RunningHost>(o, *store);
        ready = host->opened();
        EXPECT_TRUE(ready) << host->error();
    }
    std::vector<CallRow> calls() {
        host->stop();
        std::vector<CallRow> rows;
        std::string error;
        store->calls(rows, error);
        return rows;
    }
};

TEST(TlsReceiver, FramesOverTls) {
    TlsHost h(false);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    TlsCaller caller(h.host->port(), h.dir.path, "");
    ASSERT_TRUE(caller.handshaken());
    caller.send("\r");
    for (int i = 0; i < 3; ++i) {
        caller.send(frame_of("OVER TLS " + std::to_string(i)));
        EXPECT_EQ(caller.answer(), ACK);
    }
    caller.send("\x04");
    EXPECT_EQ(caller.answer(), -1);
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
    EXPECT_EQ(calls[0].counts.acknowledged, 3);
    EXPECT_EQ(calls[0].listener.rfind("tls://127.0.0.1:", 0), 0u);
}

TEST(TlsReceiver, WithAClientCaOnlyItsCallersGetInAndTheirSubjectIsKept) {
    TlsHost h(true);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    {
        TlsCaller practice(h.host->port(), h.dir.path, "client");
        ASSERT_TRUE(practice.handshaken());
        practice.send("\r" + frame_of("SIGNED"));
        EXPECT_EQ(practice.answer(), ACK);
        practice.send("\x04");
        practice.answer();
    }
    for (const char* who : {"stranger", ""}) {
        SCOPED_TRACE(*who ? who : "no certificate");
        TlsCaller caller(h.host->port(), h.dir.path, who);
        // TLS 1.3 may finish the client's side first: the refusal shows at the first read.
        if (caller.handshaken()) {
            caller.send("\r" + frame_of("NOT SIGNED"));
            EXPECT_EQ(caller.answer(), -1);
        }
    }
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
    EXPECT_EQ(calls[0].subject, "CN=practice 42,O=Practice");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(calls[i].outcome, Outcome::refused);
        EXPECT_EQ(calls[i].counts.frames, 0);
        EXPECT_NE(calls[i].reason.find("TLS handshake"), std::string::npos) << calls[i].reason;
    }
}
}  // namespace
