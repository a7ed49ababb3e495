// tests/host/tls_test.cpp — TLS listeners: a caller's frames over TLS, and with a client CA only
// callers it signed get in, their certificate's subject kept with the call.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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
    void close_notify() { SSL_shutdown(ssl_); }
    // The receiver's certificate as this handshake met it.
    std::string server_subject() const {
        X509* cert = SSL_get_peer_certificate(ssl_);
        if (!cert) return "";
        char text[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
        X509_free(cert);
        return text;
    }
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

// A TLS caller that makes its records in memory and puts as many as it likes into one TCP
// write, as a caller's kernel does with records queued while the line was busy.
class RecordCaller {
public:
    RecordCaller(int port, const std::string& dir) : socket_(port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, (dir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set1_host(ssl_, "127.0.0.1");
        SSL_set_connect_state(ssl_);
        for (int i = 0; i < 100 && socket_.connected(); ++i) {
            int rc = SSL_do_handshake(ssl_);
            flush();
            if (rc == 1) {
                handshaken_ = true;
                break;
            }
            if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !fill()) break;
        }
    }
    ~RecordCaller() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool handshaken() const { return handshaken_; }
    // Each string one record, all of them in one send.
    void send_records(const std::vector<std::string>& records) {
        for (const std::string& r : records) SSL_write(ssl_, r.data(), static_cast<int>(r.size()));
        flush();
    }
    int answer() {
        uint8_t byte;
        for (int i = 0; i < 100; ++i) {
            if (SSL_read(ssl_, &byte, 1) == 1) return byte;
            if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ || !fill()) return -1;
        }
        return -1;
    }

private:
    void flush() {
        char buffer[16384];
        std::string all;
        int n;
        while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
        if (!all.empty()) socket_.send(all);
    }
    bool fill() {
        char buffer[16384];
        ssize_t n = recv(socket_.fd(), buffer, sizeof buffer, 0);   // bounded by the caller's receive timeout
        if (n <= 0) return false;
        BIO_write(in_, buffer, static_cast<int>(n));
        return true;
    }

    TestCaller socket_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
    bool handshaken_ = false;
};

struct TlsHost {
    TempDir dir;
    ServeOptions options;
    std::unique_ptr<Store> store;
    std::unique_ptr<RunningHost> host;
    bool ready = false;

    explicit TlsHost(bool client_ca, int handshake_seconds = 10, int per_peer = 100, TimeNs first_byte = LONE_CR_WITHIN) {
        if (!make_certificates(dir.path)) return;
        std::string error;
        store = open_store(StoreOptions{dir.path + "/claims.db"}, error);
        ServeOptions o;
        o.listen = {"tls://127.0.0.1:0"};
        o.answer_delay = 20 * NS_PER_MS;
        o.handshake_timeout = handshake_seconds * NS_PER_SECOND;
        o.most_calls_per_peer = per_peer;
        o.limits.lone_cr = first_byte;
        o.threads = 2;
        o.tls = TlsFiles{dir.path + "/server.pem", dir.path + "/server.key", client_ca ? dir.path + "/ca.pem" : ""};
        options = o;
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
    ASSERT_EQ(calls.size(), 1u) << "a failed handshake is counted, never recorded";
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
    EXPECT_EQ(calls[0].subject, "CN=practice 42,O=Practice");
}

// A connection that never finishes its handshake (nothing, or half a ClientHello) is let go at
// the handshake's deadline, with no row.
TEST(TlsReceiver, AHandshakeNotThroughInTimeIsRefused) {
    TlsHost h(false, 1);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    TestCaller silent(h.host->port());
    TestCaller half(h.host->port());
    half.send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    for (TestCaller* c : {&silent, &half}) EXPECT_EQ(c->answer(4000), -1);
    EXPECT_TRUE(h.calls().empty());
}

// A caller's client certificate is its name for the share of calls it may hold.
TEST(TlsReceiver, TheShareOfACallerWithACertificateIsCountedByItsSubject) {
    TlsHost h(true, 10, 1);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    TlsCaller first(h.host->port(), h.dir.path, "client");
    ASSERT_TRUE(first.handshaken());
    first.send("\r" + frame_of("FIRST"));
    EXPECT_EQ(first.answer(), ACK);
    TlsCaller second(h.host->port(), h.dir.path, "client");
    if (second.handshaken()) {
        second.send("\r" + frame_of("SECOND"));
        EXPECT_EQ(second.answer(), -1) << "the same subject, over its share";
    }
    first.send("\x04");
    first.answer();
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].counts.acknowledged, 1);
}

// The program's network modem sends a byte a TLS record. A frame whose end came as many records
// at once, the socket then empty, must still be read whole and answered: bytes already taken out
// of TLS wait for no wake-up of the socket.
TEST(TlsReceiver, AFrameEndingInManyOneByteRecordsAtOnceIsAnswered) {
    TlsHost h(false);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    RecordCaller caller(h.host->port(), h.dir.path);
    ASSERT_TRUE(caller.handshaken());
    caller.send_records({"\r"});
    for (size_t tail = 1; tail <= 40; ++tail) {
        SCOPED_TRACE(tail);
        std::string frame = frame_of("TAIL " + std::to_string(tail));
        std::vector<std::string> records = {frame.substr(0, frame.size() - std::min(tail, frame.size()))};
        for (size_t i = frame.size() - std::min(tail, frame.size()); i < frame.size(); ++i) records.push_back(frame.substr(i, 1));
        caller.send_records(records);
        ASSERT_EQ(caller.answer(), ACK);
    }
    caller.send_records({"\x04"});
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].counts.acknowledged, 40);
}
// The handshake's deadline is the handshake's alone: after it the caller may pause until the
// first byte's deadline (the program's pause before its lone CR), however short the idle limit.
TEST(TlsReceiver, AfterTheHandshakeTheCallerMayPauseUntilTheFirstBytesDeadline) {
    TlsHost h(false, 1, 100, 3 * NS_PER_SECOND);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    TlsCaller paused(h.host->port(), h.dir.path, ""), silent(h.host->port(), h.dir.path, "");
    ASSERT_TRUE(paused.handshaken() && silent.handshaken());
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    paused.send("\r" + frame_of("AFTER A PAUSE"));
    EXPECT_EQ(paused.answer(), ACK);
    paused.send("\x04");
    EXPECT_EQ(paused.answer(), -1);
    EXPECT_EQ(silent.answer(), -1) << "closed at the first byte's deadline";
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 1u) << "the silent caller left a row";
    EXPECT_EQ(calls[0].counts.acknowledged, 1);
}

// A monitor's connect-and-close over TLS, whether it finished its handshake or not, with or
// without close_notify, is a probe: counted, no row, no call number.
TEST(TlsReceiver, AConnectAndCloseIsAProbeWhereverTheHandshakeGot) {
    TlsHost h(false);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    double probes = metric_value("zantcomm_host_probes_total");
    { TestCaller nothing(h.host->port()); }
    { TestCaller half(h.host->port()); half.send(std::string("\x16\x03\x01\x02\x00\x01", 6)); }
    { TlsCaller abrupt(h.host->port(), h.dir.path, ""); EXPECT_TRUE(abrupt.handshaken()); }
    {
        TlsCaller polite(h.host->port(), h.dir.path, "");
        EXPECT_TRUE(polite.handshaken());
        polite.close_notify();
    }
    for (int i = 0; i < 500 && metric_value("zantcomm_host_probes_total") < probes + 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(metric_value("zantcomm_host_probes_total"), probes + 4);
    TlsCaller caller(h.host->port(), h.dir.path, "");
    caller.send("\r" + frame_of("AFTER THE PROBES"));
    EXPECT_EQ(caller.answer(), ACK);
    caller.send("\x04");
    caller.answer();
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 1u) << "a probe left a row";
    EXPECT_EQ(calls[0].id, 1) << "a probe took a call number";
}

// The server's certificate renewed in place (the same files, signed by the same CA), then a reload.
bool renew_certificate(const std::string& dir) {
    std::string script = "cd '" + dir + "' && "
        "openssl req -newkey rsa:2048 -nodes -subj '/O=Renewed/CN=127.0.0.1' -keyout new.key -out new.csr && "
        "openssl x509 -req -in new.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san -out new.pem && "
        "mv new.key server.key && mv new.pem server.pem";
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// A new call's subject of the receiver's certificate, after a whole call of one frame.
std::string subject_met(TlsHost& h) {
    TlsCaller caller(h.host->port(), h.dir.path, "");
    if (!caller.handshaken()) return "no handshake";
    caller.send("\r" + frame_of("A NEW CALL"));
    EXPECT_EQ(caller.answer(), ACK);
    caller.send("\x04");
    caller.answer();
    return caller.server_subject();
}

TEST(TlsReceiver, AReloadGivesNewCallsTheRenewedCertificateAndLeavesTheCallUpAlone) {
    TlsHost h(false);
    if (!h.ready) GTEST_SKIP() << "the openssl tool is needed to make the test's certificates";
    TlsCaller up(h.host->port(), h.dir.path, "");
    ASSERT_TRUE(up.handshaken());
    EXPECT_EQ(up.server_subject(), "/CN=127.0.0.1");
    up.send("\r" + frame_of("BEFORE THE RENEWAL"));
    ASSERT_EQ(up.answer(), ACK);
    ASSERT_TRUE(renew_certificate(h.dir.path));
    std::string error;
    ASSERT_TRUE(h.host->server().reload(h.options, error)) << error;
    EXPECT_EQ(subject_met(h), "/O=Renewed/CN=127.0.0.1") << "a new call met the old certificate";
    // A key that is not the certificate's: the reload is refused and the renewed pair stays.
    ServeOptions mismatched = h.options;
    mismatched.tls.key = h.dir.path + "/client.key";
    EXPECT_FALSE(h.host->server().reload(mismatched, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(subject_met(h), "/O=Renewed/CN=127.0.0.1") << "a refused reload changed the certificate";
    up.send(frame_of("AFTER THE RENEWAL"));
    EXPECT_EQ(up.answer(), ACK) << "the call up was cut by the reload";
    up.send("\x04");
    up.answer();
    std::vector<CallRow> calls = h.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const CallRow& c : calls) EXPECT_EQ(c.outcome, Outcome::complete) << c.id;
    EXPECT_EQ(calls[0].counts.acknowledged, 2);
}
}  // namespace
