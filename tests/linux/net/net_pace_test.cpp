// tests/linux/net/net_pace_test.cpp — the program's bytes on their way to the carrier: gathered
// into few TLS records or TCP segments, counted at a real peer, yet a frame's end at once and a
// lone byte as soon as the line falls quiet.
#include <gtest/gtest.h>

#include <linux/tcp.h>

#include <string>

#include "linux/net/net_peers.h"
#include "support/line_notes_text.h"

namespace {
using namespace net_test;

constexpr int FRAME_BYTES = 112;
constexpr char CR = '\r', EOT = '\x04';

// Data segments the kernel took in on `fd`.
unsigned data_segments_in(int fd) {
    struct tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_data_segs_in;
}

// Reads the TCP peer, or steps the TLS one, until it holds `count` bytes or `ms` have passed.
template <typename Pump>
bool peer_holds(const std::string& seen, size_t count, int ms, int fd, Pump pump) {
    for (int waited = 0; seen.size() < count && waited < ms; ++waited) {
        pump();
        struct pollfd p = {fd, POLLIN, 0};
        if (seen.size() < count) poll(&p, 1, 1);
    }
    return seen.size() >= count;
}

TEST(NetModemPace, AFrameLeavesInATenthOfTheRecordsItsEndAtOnceALoneByteWhenTheLineFallsQuiet) {
    TestCertificate files("127.0.0.1");
    std::string error;
    auto tls = files.client(&error);
    ASSERT_NE(tls, nullptr) << error;
    for (bool over_tls : {true, false}) {
        SCOPED_TRACE(over_tls ? "tls://" : "tcp://");
        Listener listener;
        TlsPeer tls_peer(files.cert, files.key);
        TcpPeer tcp_peer;
        NetRig rig(fixed((over_tls ? "tls://127.0.0.1:" : "tcp://127.0.0.1:") + listener.port, tls.get()));
        rig.type("ATE0Q1\rATDT1\r");
        ASSERT_TRUE(rig.until([&] { return rig.dcd() && (over_tls ? tls_peer.up : tcp_peer.fd >= 0); }, [&] {
            if (over_tls) tls_peer.step(listener);
            else if (tcp_peer.fd < 0) tcp_peer.fd = listener.take();
        })) << notes_text();
        const std::string& seen = over_tls ? tls_peer.seen : tcp_peer.seen;
        int fd = over_tls ? tls_peer.fd : tcp_peer.fd;
        auto pump = [&] { if (over_tls) tls_peer.step(listener); else tcp_peer.pump(); };
        unsigned segments_before = data_segments_in(fd);
        tls_peer.records_in = 0;

        // A frame as the 8250 shifts it out at 9600 baud: a byte each character time.
        const Nanos character = character_time(AT_9600_8N1);
        std::string frame(FRAME_BYTES - 1, 'A');
        frame += CR;
        Nanos at = rig.now();
        for (char c : frame) {
            rig.line.transmit(at, static_cast<uint8_t>(c));
            at += character;
        }
        // The CR sent it all: the peer has it without the line being looked at again.
        ASSERT_TRUE(peer_holds(seen, frame.size(), WAIT_MS, fd, pump));
        EXPECT_EQ(seen, frame);
        int pieces = over_tls ? tls_peer.records_in : static_cast<int>(data_segments_in(fd) - segments_before);
        EXPECT_LE(pieces, FRAME_BYTES / 8) << "not a record a byte";
        EXPECT_GE(pieces, 5) << "the frame's pace kept, not one record at its end";

        // A lone byte waits while the line may still send more, and goes once it is quiet.
        at += 20 * NANOS_PER_MS;
        rig.line.transmit(at, EOT);
        rig.line.modem_status(at + character / 2);
        EXPECT_LE(rig.line.next_event(at + character / 2), at + 3 * character) << "the machine is not woken to send it";
        EXPECT_FALSE(peer_holds(seen, frame.size() + 1, 20, fd, pump)) << "sent before the line fell quiet";
        rig.line.modem_status(at + 3 * character);
        ASSERT_TRUE(peer_holds(seen, frame.size() + 1, WAIT_MS, fd, pump));
        EXPECT_EQ(seen.back(), EOT);
    }
}
}  // namespace
