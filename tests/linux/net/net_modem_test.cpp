// tests/linux/net/net_modem_test.cpp — the network modem against servers on loopback written here:
// a TCP peer, and a TLS peer with a certificate made for the test, in real time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/net/net_peers.h"
#include "platform/linux/lines/trace.h"
#include "support/line_notes_text.h"

namespace {
using namespace net_test;

TEST(NetModem, ATcpCallCarriesBytesBothWaysAndDtrOffEndsItAtOnce) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    TcpPeer peer;
    rig.type("ATE0\r");
    rig.type("ATDT5550142\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer.fd < 0) peer.fd = listener.take(); }));
    ASSERT_TRUE(rig.got_text("CONNECT 9600"));
    rig.type("frame\r");
    ASSERT_TRUE(rig.until([&] { return peer.seen == "frame\r"; }, [&] { peer.pump(); }));
    ASSERT_EQ(write(peer.fd, "\x06", 1), 1);
    ASSERT_TRUE(rig.got_text("\x06"));
    rig.line.control(rig.now(), false, true);
    EXPECT_FALSE(rig.dcd()) << "DTR off (&D2) hangs up at once";
    ASSERT_TRUE(rig.until([&] { return peer.ended; }, [&] { peer.pump(); })) << "the connection closed";
    EXPECT_EQ(peer.seen, "frame\r");
}

TEST(NetModem, SevenBitsClearTheEighthBitBothWays) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    rig.line.settings(rig.now(), AT_2400_7E1);
    TcpPeer peer;
    rig.type("ATE0Q1\rATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer.fd < 0) peer.fd = listener.take(); }));
    rig.got.clear();   // the echo of the first line
    rig.type("\xC1");
    ASSERT_TRUE(rig.until([&] { return !peer.seen.empty(); }, [&] { peer.pump(); }));
    EXPECT_EQ(peer.seen, "A");
    ASSERT_EQ(write(peer.fd, "\xE2", 1), 1);
    ASSERT_TRUE(rig.until([&] { return !rig.got.empty(); }));
    EXPECT_EQ(rig.got, "b");
}

TEST(NetModem, TheCarrierClosingDropsDcd) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    int peer = -1;
    rig.type("ATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer < 0) peer = listener.take(); }));
    close(peer);
    ASSERT_TRUE(rig.until([&] { return !rig.dcd(); }));
    EXPECT_TRUE(rig.got_text("NO CARRIER"));
    rig.got.clear();
    rig.type("AT\r");
    EXPECT_TRUE(rig.got_text("OK")) << "back in command mode";
}

// Claim bytes that reach command mode after a call dropped are no command: the trace gives
// their length, never their text, and the commands the modem took as they were.
TEST(NetModem, TheTraceTellsCommandsAndNeverClaimText) {
    ScratchDir dir;
    std::string error;
    ASSERT_TRUE(trace_open(dir.file("trace"), &error)) << error;
    {
        NetCallSetup setup = fixed("tcp://127.0.0.1:" + closed_port());
        setup.com = 1;
        NetRig rig(setup);
        rig.type("ATE0\rATDT5550142\r");
        ASSERT_TRUE(rig.got_text("NO CARRIER"));
        rig.type("DOE JANE      19610412 99213\r");
        rig.type("CATDOG 19610412\r");   // an AT, then a D: a dial of claim text
        ASSERT_TRUE(rig.got_text("NO CARRIER\r\n\r\nNO CARRIER"));
    }
    trace_close();
    std::ifstream in(dir.file("trace"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string trace = text.str();
    EXPECT_NE(trace.find("modem command 'ATDT5550142'"), std::string::npos) << trace;
    EXPECT_NE(trace.find("calling tcp://127.0.0.1:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("modem result NO CARRIER"), std::string::npos) << trace;
    EXPECT_NE(trace.find("modem refused a command line of 28 bytes"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("DOE JANE"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("19610412"), std::string::npos) << trace;
}

// A flood from the carrier comes through whole and in order: the socket is read only as
// fast as the modem has room, so nothing is dropped and nothing grows.
TEST(NetModem, AFloodArrivesWholeAndInOrder) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    int peer = -1;
    rig.type("ATE0Q1\rATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer < 0) peer = listener.take(); }));
    rig.got.clear();
    std::string flood;
    for (int i = 0; flood.size() < 300000; ++i) flood += std::to_string(i) + ",";
    size_t written = 0;
    ASSERT_TRUE(rig.until([&] { return rig.got.size() == flood.size(); }, [&] {
        if (written == flood.size()) return;
        ssize_t n = write(peer, flood.data() + written, flood.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
    }));
    EXPECT_TRUE(rig.got == flood);
    EXPECT_EQ(rig.line.bytes_dropped(), 0u);
    close(peer);
}

// A carrier that floods while the PC reads nothing: the modem keeps what it can hold and the
// rest is lost, as an overrun loses it, and the line's descriptor does not stay readable, which
// would wake the machine again at once for ever. Counted in wakes, not timed.
TEST(NetModem, AFloodThePcDoesNotReadNeitherSpinsNorGrows) {
    Listener listener;
    auto rig = std::make_unique<NetRig>(fixed("tcp://127.0.0.1:" + listener.port));
    int peer = -1;
    rig->type("ATE0Q1\rATDT1\r");
    ASSERT_TRUE(rig->until([&] { return rig->dcd(); }, [&] { if (peer < 0) peer = listener.take(); }));
    rig->got.clear();
    const std::string flood(64 * 1024, 'x');
    auto pour = [&] {
        while (write(peer, flood.data(), flood.size()) > 0) {
        }
    };
    constexpr int WAKES = 30;
    constexpr Nanos LONGEST_WAIT = 50 * NANOS_PER_MS;
    int woken_by_the_line = 0;
    for (int wake = 0; wake < WAKES; ++wake) {
        pour();
        // As the machine waits: until the line's next deadline, or its descriptor.
        Nanos now = rig->now();
        Nanos wait = std::min(rig->line.next_event(now) - now, LONGEST_WAIT);
        struct pollfd p = {rig->line.poll_descriptor(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<Nanos>(wait, 0) / NANOS_PER_MS) + 1);
        if (ready > 0) ++woken_by_the_line;
        EXPECT_TRUE(rig->dcd());   // a look, as the program's polling gives
    }
    EXPECT_LE(woken_by_the_line, WAKES / 10) << "the descriptor stayed readable";
    EXPECT_GT(rig->line.bytes_dropped(), 0u);
    rig->take_bytes();
    EXPECT_LE(rig->got.size(), 2 * HayesModem::TO_PC_BYTES) << "about what the modem holds, not the flood's backlog";
    notes_text();
    rig.reset();
    EXPECT_NE(notes_text().find("bytes from the carrier were dropped, more than the port could hold"), std::string::npos);
    close(peer);
}

TEST(NetModem, AnEmptyPhoneBookNameIsRefused) {
    NetModemOptions options;
    options.phonebook_given = true;
    NetModemShared shared;
    std::string error;
    int status = 0;
    EXPECT_FALSE(net_modem_prepare(options, true, false, &shared, &error, &status));
    EXPECT_EQ(status, NET_SETUP_USAGE);
    EXPECT_EQ(error, "--phonebook: the file name is empty");
}

TEST(NetModem, NoCarrierWithTheReasonOnStderr) {
    std::string tls_error;
    auto tls = TlsClientContext::create(TlsOptions{}, &tls_error);
    ASSERT_NE(tls, nullptr) << tls_error;
    Listener plain;   // accepts, says something that is no TLS, and closes
    Listener silent;  // accepts and says nothing
    Phonebook book;
    std::string error;
    ASSERT_TRUE(parse_phonebook("555-0142 tcp://127.0.0.1:" + closed_port() + "\n", &book, &error));
    NetCallSetup in_book;
    in_book.book = &book;

    struct Case { const char* name; NetCallSetup setup; const char* dial; const char* reason; int garbage_fd; };
    const std::vector<Case> cases = {
        {"a number not in the book", in_book, "ATDT5550143\r", "the number 5550143 is not in the phone book", -1},
        {"a number with an outside line's 9", in_book, "ATDT9,555-0142\r",
         "the number 9,555-0142 (dialled as 95550142) is not in the phone book", -1},
        {"a refused connection", in_book, "ATDT(555)0142\r", "cannot connect: Connection refused", -1},
        {"a peer that speaks no TLS", fixed("tls://127.0.0.1:" + plain.port, tls.get()), "ATDT1\r", "TLS handshake failed", plain.fd},
        {"a peer that never answers the handshake", fixed("tls://127.0.0.1:" + silent.port, tls.get()), "ATS7=1DT1\r",
         "no carrier within S7 seconds (in the TLS handshake)", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notes_text();
        NetRig rig(c.setup);
        int accepted = -1;
        rig.type(c.dial);
        ASSERT_TRUE(rig.until([&] { return rig.got.find("NO CARRIER") != std::string::npos; }, [&] {
            if (c.garbage_fd < 0 || accepted >= 0) return;
            accepted = accept(c.garbage_fd, nullptr, nullptr);
            if (accepted >= 0 && write(accepted, "garbage\r\n", 9) == 9) close(accepted);
        }));
        EXPECT_FALSE(rig.dcd());
        EXPECT_NE(notes_text().find(c.reason), std::string::npos) << c.reason;
        int leftover = silent.take();
        if (leftover >= 0) close(leftover);
    }
}

// --- TLS --------------------------------------------------------------------------------------

TEST(NetModemTls, VerifiedCallCarriesBytesAndDtrOffSendsCloseNotify) {
    TestCertificate files("127.0.0.1");
    std::string error;
    auto tls = files.client(&error);
    ASSERT_NE(tls, nullptr) << error;
    Listener listener;
    TlsPeer peer(files.cert, files.key);
    NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
    rig.type("ATE0\rATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { peer.step(listener); })) << notes_text();
    rig.type("frame\r");
    ASSERT_TRUE(rig.until([&] { return peer.seen == "frame\r"; }, [&] { peer.step(listener); }));
    ASSERT_EQ(SSL_write(peer.ssl, "\x06", 1), 1);
    ASSERT_TRUE(rig.got_text("\x06"));
    rig.line.control(rig.now(), false, true);
    ASSERT_TRUE(rig.until([&] { return peer.ended; }, [&] { peer.step(listener); }));
    EXPECT_TRUE(peer.closed_cleanly) << "close_notify before the connection closed";
}

// A run that ends with the call still up (a signal, the window closed) still closes properly.
TEST(NetModemTls, TheLineGoneWithTheCallUpSendsCloseNotify) {
    TestCertificate files("127.0.0.1");
    std::string error;
    auto tls = files.client(&error);
    ASSERT_NE(tls, nullptr) << error;
    Listener listener;
    TlsPeer peer(files.cert, files.key);
    {
        NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
        rig.type("ATE0\rATDT1\r");
        // The carrier's side done too: its session tickets out before the socket goes.
        ASSERT_TRUE(rig.until([&] { return rig.dcd() && peer.up; }, [&] { peer.step(listener); })) << notes_text();
    }
    for (int i = 0; i < 1000 && !peer.ended; ++i) {
        peer.step(listener);
        struct pollfd p = {peer.fd, POLLIN, 0};
        poll(&p, 1, 5);
    }
    ASSERT_TRUE(peer.ended);
    EXPECT_TRUE(peer.closed_cleanly) << "close_notify before the connection closed";
}

TEST(NetModemTls, ACertificateForAnotherNameIsNoCarrierWithTheReason) {
    TestCertificate files("carrier.example");
    std::string error;
    auto tls = files.client(&error);
    ASSERT_NE(tls, nullptr) << error;
    Listener listener;
    TlsPeer peer(files.cert, files.key);
    notes_text();
    NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
    rig.type("ATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.got.find("NO CARRIER") != std::string::npos; }, [&] { peer.step(listener); }));
    EXPECT_FALSE(peer.up) << "nothing was sent to a carrier that could not be verified";
    EXPECT_NE(notes_text().find("certificate verify failed: IP address mismatch"), std::string::npos);
}

TEST(NetModemTls, AClientCertificateForACarrierThatAsksForOne) {
    TestCertificate server("127.0.0.1");
    TestCertificate client("practice.example");
    for (bool with_certificate : {true, false}) {
        SCOPED_TRACE(with_certificate ? "with --cert and --key" : "without");
        TlsOptions options;
        options.ca_file = server.cert;
        if (with_certificate) {
            options.cert_file = client.cert;
            options.key_file = client.key;
        }
        std::string error;
        auto tls = TlsClientContext::create(options, &error);
        ASSERT_NE(tls, nullptr) << error;
        Listener listener;
        TlsPeer peer(server.cert, server.key);
        SSL_CTX_load_verify_locations(peer.ctx, client.cert.c_str(), nullptr);
        SSL_CTX_set_verify(peer.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
        rig.type("ATE0\rATDT1\r");
        rig.type("x");
        // TLS 1.3 settles the client's certificate after the client is done: the first byte tells.
        ASSERT_TRUE(rig.until([&] { return peer.ended || !peer.seen.empty(); }, [&] {
            peer.step(listener);
            if (rig.dcd() && peer.seen.empty()) rig.type("x");
        }));
        EXPECT_EQ(!peer.seen.empty(), with_certificate);
        if (peer.up && peer.ssl != nullptr) {
            X509* presented = SSL_get1_peer_certificate(peer.ssl);
            EXPECT_EQ(presented != nullptr, with_certificate);
            X509_free(presented);
        }
    }
}

TEST(NetModemTls, ContextFilesThatCannotBeUsedAreSaid) {
    TestCertificate files("127.0.0.1");
    struct Case { const char* name; TlsOptions options; const char* error; };
    TlsOptions no_ca;
    no_ca.ca_file = files.dir.file("none.pem");
    TlsOptions lone_cert;
    lone_cert.cert_file = files.cert;
    TlsOptions wrong_key;
    wrong_key.cert_file = files.cert;
    wrong_key.key_file = files.cert;
    const Case cases[] = {
        {"a CA file that is not there", no_ca, "--ca "},
        {"a certificate without its key", lone_cert, "--cert and --key go together"},
        {"a key that is no key", wrong_key, "--key "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(TlsClientContext::create(c.options, &error), nullptr);
        EXPECT_EQ(error.compare(0, std::string(c.error).size(), c.error), 0) << error;
    }
}
}  // namespace
