// tests/linux/net/net_tls_test.cpp — the carrier's TLS as the network modem sees it: the name it
// dialled checked against the certificate (directly, through tls://localhost and through the
// phone book), and a stream that is cut, reset or spoiled said on stderr for what it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linux/net/net_peers.h"
#include "support/line_notes_text.h"

namespace {
using namespace net_test;

// A TLS session to the peer on loopback for `host`, stepped until the handshake ends; "" when
// it succeeded, else why it failed.
std::string handshake_for(const TlsClientContext& tls, TlsPeer* peer, Listener* listener, const std::string& host) {
    // Connected while still blocking: on loopback connect() returns once the kernel has queued the
    // connection, before the peer accepts it. O_NONBLOCK comes next because both ends run in this
    // one thread; a client read that blocked would wait for bytes that only peer->step() can
    // produce.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(listener->port)));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // Stands if the turns run out with neither done nor failed, so a stalled handshake is not
    // taken for the empty string of success.
    std::string error = "no end to the handshake";
    {
        // The inner block destroys the session before close(fd), so it never outlives the
        // descriptor it was opened on.
        std::unique_ptr<TlsSession> session = tls.open_session(fd, host);
        // A thousand turns of at most 5 ms in poll() bound the wait at about five seconds.
        for (int turn = 0; turn < 1000; ++turn) {
            TlsStep step = session->handshake(&error);
            if (step == TlsStep::done) error.clear();
            // The client's verdict ends the loop before the peer is stepped again, so the peer may
            // not yet have read the client's last message.
            if (step == TlsStep::done || step == TlsStep::failed) break;
            peer->step(*listener);
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 5);
        }
    }
    close(fd);
    return error;
}

// Every case's certificate is self-signed, carries the same common name and is the one its client
// trusts. The chain therefore holds, and a refusal can come from the name or address alone.
TEST(NetModemTlsNames, TheNameDialledIsCheckedAgainstTheCertificate) {
    // `refused` is nullptr where the handshake must succeed, else the reason the error must
    // contain.
    struct Case { const char* name; const char* alt_names; const char* host; const char* refused; };
    const Case cases[] = {
        {"the name", "DNS:claims.carrier.example", "claims.carrier.example", nullptr},
        {"the name in other letters", "DNS:Claims.Carrier.Example", "claims.CARRIER.example", nullptr},
        {"another name", "DNS:claims.carrier.example", "other.carrier.example", "hostname mismatch"},
        {"one of several names", "DNS:a.carrier.example,DNS:claims.carrier.example", "claims.carrier.example", nullptr},
        {"a wildcard", "DNS:*.carrier.example", "claims.carrier.example", nullptr},
        {"a wildcard is one label", "DNS:*.carrier.example", "a.claims.carrier.example", "hostname mismatch"},
        {"a wildcard is not the domain", "DNS:*.carrier.example", "carrier.example", "hostname mismatch"},
        {"the address", "IP:127.0.0.1", "127.0.0.1", nullptr},
        {"another address", "IP:127.0.0.2", "127.0.0.1", "IP address mismatch"},
        {"an address written as a name", "DNS:127.0.0.1", "127.0.0.1", "IP address mismatch"},
        {"a name and an address: the name", "DNS:claims.carrier.example,IP:127.0.0.1", "claims.carrier.example", nullptr},
        {"a name and an address: the address", "DNS:claims.carrier.example,IP:127.0.0.1", "127.0.0.1", nullptr},
        {"a name where the address was dialled", "DNS:claims.carrier.example", "127.0.0.1", "IP address mismatch"},
        // The common name is no name to check, as current TLS clients hold.
        {"the name in the common name alone", "", "claims.carrier.example", "hostname mismatch"},
        {"the common name beside other names", "DNS:a.carrier.example", "claims.carrier.example", "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The common name stays claims.carrier.example whatever `alt_names` says. That is what
        // gives the last two cases their point: they dial exactly that name and must still be
        // refused.
        TestCertificate files("claims.carrier.example", c.alt_names);
        std::string error;
        auto tls = files.client(&error);
        ASSERT_NE(tls, nullptr) << error;
        Listener listener;
        TlsPeer peer(files.cert, files.key);
        error = handshake_for(*tls, &peer, &listener, c.host);
        if (c.refused == nullptr) {
            EXPECT_EQ(error, "");
        } else {
            // Two texts are wanted: that verification failed, and why. A handshake that merely
            // stalled or never connected would contain neither, and so cannot pass for a refusal.
            EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
            EXPECT_NE(error.find(c.refused), std::string::npos) << error;
        }
    }
}

// Through the modem, by a name the resolver knows: a fixed tls:// target and a phone book's line.
TEST(NetModemTlsNames, ThroughLocalhostAndThePhoneBook) {
    // `through_book` picks the route to the same listener: the fixed target, or the number looked
    // up in the book.
    struct Case { const char* name; const char* alt_names; bool through_book; const char* refused; };
    const Case cases[] = {
        {"tls://localhost, a certificate for localhost", "DNS:localhost", false, nullptr},
        {"the phone book, a certificate for localhost", "DNS:localhost,IP:127.0.0.1", true, nullptr},
        {"tls://localhost, a certificate for another name", "DNS:carrier.example", false, "hostname mismatch"},
        {"the phone book, a certificate for another name", "DNS:carrier.example", true, "hostname mismatch"},
        {"the phone book, a certificate for the address only", "IP:127.0.0.1", true, "hostname mismatch"},
        {"tls://localhost, localhost in the common name alone", "", false, "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCertificate files("localhost", c.alt_names);
        std::string error;
        auto tls = files.client(&error);
        ASSERT_NE(tls, nullptr) << error;
        Listener listener;
        TlsPeer peer(files.cert, files.key);
        Phonebook book;
        // Built at run time because the kernel picks the listener's port. The setup keeps a
        // pointer to this book, which is declared before the rig and so outlives it.
        ASSERT_TRUE(parse_phonebook("555-0142 tls://localhost:" + listener.port + "\n", &book, &error)) << error;
        NetCallSetup setup = fixed("tls://localhost:" + listener.port, tls.get());
        if (c.through_book) {
            setup.fixed = false;
            setup.book = &book;
        }
        notes_text();
        NetRig rig(setup);
        // No ATE0Q1 here, unlike the test of bad endings: the result codes must stay on, since the
        // wait below looks for NO CARRIER. With a fixed target the number dialled does not matter.
        rig.type("ATDT555-0142\r");
        // Either outcome ends the wait, so a refusal need not run out the five seconds. The peer
        // is stepped on each pass, as no other thread plays the server.
        ASSERT_TRUE(rig.until([&] { return rig.dcd() || rig.got.find("NO CARRIER") != std::string::npos; },
                              [&] { peer.step(listener); }));
        const std::string notes = notes_text();
        if (c.refused == nullptr) {
            EXPECT_TRUE(rig.dcd()) << notes;
            continue;
        }
        EXPECT_FALSE(rig.dcd());
        EXPECT_NE(notes.find("certificate verify failed"), std::string::npos) << notes;
        EXPECT_NE(notes.find(c.refused), std::string::npos) << notes;
    }
}
// A call the carrier's side ends badly: stderr says how, whatever the certificate's check said.
TEST(NetModemTls, ACutOrSpoiledStreamIsSaidForWhatItWas) {
    // How the peer ends the call once the session is up.
    enum class End { cut, cut_in_a_record, reset, spoiled_record, clean };
    // `said` is the text stderr must contain, or nullptr where it must stay empty.
    struct Case { const char* name; End end; bool insecure; const char* said; };
    const Case cases[] = {
        {"cut between records", End::cut, false, "the carrier cut the connection without TLS close_notify"},
        {"cut in the middle of a record", End::cut_in_a_record, false, "the carrier cut the connection in the middle of a TLS record"},
        {"reset", End::reset, false, "the connection was reset"},
        {"reset under --insecure", End::reset, true, "the connection was reset"},
        {"a record that fails its check", End::spoiled_record, false, "bad record MAC"},
        {"a record that fails its check under --insecure", End::spoiled_record, true, "bad record MAC"},
        {"close_notify: a hang-up like any other", End::clean, false, nullptr},
    };
    TestCertificate trusted("127.0.0.1");
    TestCertificate stranger("stranger.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsOptions options;
        options.ca_file = trusted.cert;
        options.insecure = c.insecure;
        std::string error;
        auto tls = TlsClientContext::create(options, &error);
        ASSERT_NE(tls, nullptr) << error;
        // Under `insecure` the peer shows a certificate the client has no reason to trust, made
        // for another name. The check of it fails, yet the note must tell how the stream ended and
        // not blame the certificate.
        const TestCertificate& carrier = c.insecure ? stranger : trusted;
        Listener listener;
        TlsPeer peer(carrier.cert, carrier.key);
        NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
        rig.type("ATE0Q1\rATDT1\r");
        // Waits for both ends: the client can finish its handshake before the server does, and
        // records() needs a server session that can already write.
        ASSERT_TRUE(rig.until([&] { return rig.dcd() && peer.up; }, [&] { peer.step(listener); })) << notes_text();
        notes_text();
        // An ACK goes out first, whole, so that the end comes in a call that carried data.
        std::string wire = peer.records("\x06");
        switch (c.end) {
        // Eight bytes are the 5-byte record header and 3 bytes of its body: the modem learns the
        // record's length and then never gets the rest.
        case End::cut_in_a_record: wire += peer.records("\x06").substr(0, 8); break;
        // The flipped bit is in the second record's last byte. Its header and length stay right,
        // so it arrives whole and fails only when it is authenticated.
        case End::spoiled_record: wire += peer.records("\x06"); wire.back() ^= 0x01; break;
        default: break;
        }
        // Goes straight to the socket because records() has already encrypted it; SSL_write would
        // wrap it again. A short write would turn one case into another, hence the check of the
        // size.
        ASSERT_EQ(write(peer.fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        // close_notify has to go out before cut() closes the descriptor; the FIN that follows is
        // then an orderly end.
        if (c.end == End::clean) SSL_shutdown(peer.ssl);
        // After a spoiled record the connection stays open, so it is the modem that must drop the
        // call on its own, not a FIN that does it.
        if (c.end != End::spoiled_record) peer.cut(c.end == End::reset);
        ASSERT_TRUE(rig.until([&] { return !rig.dcd(); }));
        const std::string notes = notes_text();
        if (c.said == nullptr) {
            EXPECT_EQ(notes, "");
            continue;
        }
        EXPECT_NE(notes.find(c.said), std::string::npos) << notes;
        // Holds for the `insecure` cases too, where the certificate did fail its check.
        EXPECT_EQ(notes.find("certificate verify failed"), std::string::npos) << notes;
    }
}
}  // namespace
