// tests/linux/lines/rfc2217_line_test.cpp — the RFC 2217 client against a scripted peer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/linux/lines/rfc2217_line.h"
#include "platform/linux/lines/trace.h"
#include "support/line_notes_text.h"
#include "support/scratch_dir.h"

namespace {
constexpr int WAIT_MS = 5000;   // a generous bound on loopback readiness; a passing test never waits it out

bool readable(int fd, int wait_ms = WAIT_MS) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1;
}

// The server's side of one connection: what it has read, and bytes to send.
struct Peer {
    int listener = -1, conn = -1;
    std::string port;
    Bytes seen;

    Peer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = std::to_string(ntohs(a.sin_port));
    }
    ~Peer() {
        if (conn >= 0) close(conn);
        close(listener);
    }
    void accept_one() {
        ASSERT_TRUE(readable(listener));
        conn = accept(listener, nullptr, nullptr);
    }
    // Drives the line while it connects: an address tried first that answers late (::1 for
    // "localhost") is given up only by the line's own progress.
    void accept_driving(Rfc2217Line& line) {
        for (int waited = 0; !readable(listener, 10); waited += 10) {
            ASSERT_LT(waited, WAIT_MS) << "the line never reached the peer";
            line.modem_status(0);
        }
        conn = accept(listener, nullptr, nullptr);
    }
    void send(const Bytes& b) { ASSERT_EQ(write(conn, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads until `want` appears in what was seen, or the line stays silent (for `wait_ms`
    // at a time: 0 looks only at what has come).
    bool saw(const Bytes& want, int wait_ms = WAIT_MS) {
        for (;;) {
            if (std::search(seen.begin(), seen.end(), want.begin(), want.end()) != seen.end()) return true;
            if (!readable(conn, wait_ms)) return false;
            uint8_t chunk[512];
            ssize_t got = read(conn, chunk, sizeof chunk);
            if (got <= 0) return false;
            seen.insert(seen.end(), chunk, chunk + got);
        }
    }
    size_t position(const Bytes& want) const {
        return static_cast<size_t>(std::search(seen.begin(), seen.end(), want.begin(), want.end()) - seen.begin());
    }
};

Bytes command(uint8_t cmd, Bytes value) {
    Bytes b;
    com_port_command(cmd, value.data(), value.size(), &b);
    return b;
}

// Drives the line until the peer's bytes have been taken in.
void pump_until_read(Rfc2217Line& line, Nanos at) {
    ASSERT_TRUE(readable(line.poll_descriptor()));
    line.modem_status(at);
}

TEST(Rfc2217Line, NegotiatesThenCarriesSettingsSignalsAndEscapedData) {
    Peer peer;   // on 127.0.0.1 alone: "localhost" may name ::1 first, and that address is skipped
    Rfc2217Line line("localhost", peer.port);
    ASSERT_TRUE(line.alive());
    peer.accept_driving(line);

    // Before the server has agreed, the program's settings and first bytes wait, in order.
    line.settings(1, LineSettings{48, 0x1E});
    line.transmit(2, 'Z');
    line.transmit(3, 0xFF);
    ASSERT_TRUE(peer.saw({TELNET_IAC, TELNET_WILL, OPTION_COM_PORT}));
    EXPECT_FALSE(peer.saw({'Z'}, 0)) << "the bytes went out with the requests, not held";

    peer.send({TELNET_IAC, TELNET_DO, OPTION_COM_PORT, TELNET_IAC, TELNET_WILL, OPTION_ECHO});
    pump_until_read(line, 4);
    EXPECT_TRUE(line.com_port_agreed());
    line.control(5, true, false);
    line.line_break(6, true);

    ASSERT_TRUE(peer.saw(command(CPO_SET_CONTROL, {CONTROL_BREAK_ON})));
    const Bytes mask = command(CPO_SET_MODEMSTATE_MASK, {0xBB});
    const Bytes baud = command(CPO_SET_BAUDRATE, {0, 0, 0x09, 0x60});
    const Bytes parity = command(CPO_SET_PARITY, {PARITY_EVEN});
    const Bytes data = {'Z', 0xFF, 0xFF};
    const Bytes dtr = command(CPO_SET_CONTROL, {CONTROL_DTR_ON});
    const Bytes rts = command(CPO_SET_CONTROL, {CONTROL_RTS_OFF});
    const Bytes brk = command(CPO_SET_CONTROL, {CONTROL_BREAK_ON});
    for (const Bytes* b : {&mask, &baud, &parity, &data, &dtr, &rts, &brk}) EXPECT_LT(peer.position(*b), peer.seen.size());
    EXPECT_LT(peer.position(mask), peer.position(baud));
    EXPECT_LT(peer.position(parity), peer.position(data)) << "settings before the first byte";
    EXPECT_LT(peer.position(data), peer.position(dtr));
    EXPECT_LT(peer.position(rts), peer.position(brk));
    EXPECT_TRUE(peer.saw({TELNET_IAC, TELNET_DONT, OPTION_ECHO}));

    // Modem state, then data with an escaped IAC, from the server.
    Bytes from = command(CPO_SERVER + CPO_NOTIFY_MODEMSTATE, {0xB0 | 0x0B});
    from.insert(from.end(), {0x06, 0xFF, 0xFF, 0x15});
    peer.send(from);
    pump_until_read(line, 7000);
    EXPECT_EQ(line.modem_status(7001), MSR_CTS | MSR_DSR | MSR_DCD);
    uint8_t byte = 0;
    Nanos arrived = 0;
    Bytes got;
    while (line.receive(8000, &byte, &arrived)) {
        got.push_back(byte);
        EXPECT_EQ(arrived, 7000);
    }
    EXPECT_EQ(got, (Bytes{0x06, 0xFF, 0x15}));

    peer.send(command(CPO_SERVER + CPO_NOTIFY_MODEMSTATE, {MODEMSTATE_DSR | MODEMSTATE_DELTA_DCD}));
    pump_until_read(line, 9000);
    EXPECT_EQ(line.modem_status(9001), MSR_DSR);

    // The server goes away: no signals, and the reason told at the end.
    notes_text();
    close(peer.conn);
    peer.conn = -1;
    pump_until_read(line, 10000);
    EXPECT_FALSE(line.alive());
    EXPECT_EQ(line.modem_status(10001), 0);
    line.transmit(10002, 'A');
    EXPECT_NE(notes_text().find("the server closed the connection"), std::string::npos);
}

TEST(Rfc2217Line, RefusedOrUnreachableServers) {
    notes_text();
    {
        Peer plain;   // a telnet server that will not be a serial port: data only
        Rfc2217Line line("127.0.0.1", plain.port);
        plain.accept_one();
        line.settings(1, LineSettings{12, 0x03});
        line.transmit(2, 'A');
        ASSERT_TRUE(plain.saw({TELNET_IAC, TELNET_WILL, OPTION_COM_PORT}));
        plain.send({TELNET_IAC, TELNET_DONT, OPTION_COM_PORT});
        pump_until_read(line, 3);
        ASSERT_TRUE(plain.saw({'A'}));
        EXPECT_EQ(plain.position(command(CPO_SET_BAUDRATE, {0, 0, 0x25, 0x80})), plain.seen.size());
        EXPECT_NE(notes_text().find("does not take COM-PORT-OPTION"), std::string::npos);
    }
    int port;
    {
        Peer closed;
        port = std::stoi(closed.port);
    }   // nobody listens there now
    Rfc2217Line refused("127.0.0.1", std::to_string(port));
    for (Nanos t = 0; refused.alive() && t < 100; ++t) {
        struct pollfd p = {refused.poll_descriptor(), POLLOUT, 0};
        poll(&p, 1, WAIT_MS);
        refused.modem_status(t);
    }
    EXPECT_FALSE(refused.alive());
    EXPECT_NE(notes_text().find("Connection refused"), std::string::npos);

    Rfc2217Line unknown("zantcomm-no-such-host.invalid", "7000");
    EXPECT_FALSE(unknown.alive());
    EXPECT_EQ(unknown.modem_status(0), 0);
}
// A serial server whose device is missing says so as data, where the modem's words would come,
// and closes: the user reads what it said, on stderr and in the trace, before the close. The
// modem's own results and echoes, and bytes that are no text, are not told.
TEST(Rfc2217Line, WhatTheServerSaidBeforeAnyModemResultIsTold) {
    const std::string missing = "Device open failure: Value or file not found";
    struct Case {
        const char* name;
        std::string sent;
        const char* told;   // nullptr: nothing
    };
    const Case cases[] = {
        {"a line of its own", "\r\n" + missing + "\r\n", "Device open failure: Value or file not found"},
        {"cut off by the close", missing, "Device open failure: Value or file not found"},
        {"after the echo of a command", "ATZ\r" + missing + "\r\n", "Device open failure: Value or file not found"},
        {"after a modem result", "ATZ\r\r\nOK\r\n" + missing + "\r\n", nullptr},
        {"a numeric result", "0\r" + missing + "\r", nullptr},
        {"bytes that are no text", std::string("\x06\x15", 2) + missing, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string error;
        ASSERT_TRUE(trace_open(dir.file("trace"), &error)) << error;
        notes_text();
        {
            Peer server;
            Rfc2217Line line("127.0.0.1", server.port, 2);
            server.accept_one();
            server.send(Bytes(c.sent.begin(), c.sent.end()));
            close(server.conn);
            server.conn = -1;
            for (int look = 0; line.alive() && look < 100; ++look) pump_until_read(line, look);
            EXPECT_FALSE(line.alive());
        }
        trace_close();
        const std::string notes = notes_text();
        std::ifstream in(dir.file("trace"));
        std::stringstream trace;
        trace << in.rdbuf();
        const size_t said = notes.find("the serial server said: ");
        if (c.told == nullptr) {
            EXPECT_EQ(said, std::string::npos) << notes;
            EXPECT_EQ(trace.str().find("the serial server said"), std::string::npos) << trace.str();
            continue;
        }
        const size_t line_start = said == 0 || notes.rfind('\n', said) == std::string::npos ? 0 : notes.rfind('\n', said) + 1;
        EXPECT_NE(notes.substr(line_start, said - line_start).find("rfc2217://127.0.0.1:"), std::string::npos)
            << "the port is named: " << notes;
        EXPECT_NE(notes.find(std::string("the serial server said: ") + c.told + "\n"), std::string::npos) << notes;
        EXPECT_LT(said, notes.find("the server closed the connection")) << notes;
        EXPECT_NE(trace.str().find(std::string("COM2  the serial server said: ") + c.told), std::string::npos) << trace.str();
    }
}

// A port that has agreed to COM-PORT-OPTION, with its server's socket taking little.
struct AgreedPort {
    Peer peer;
    std::unique_ptr<Rfc2217Line> line;
    AgreedPort() {
        int small = 4096;
        setsockopt(peer.listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        line = std::make_unique<Rfc2217Line>("127.0.0.1", peer.port);
        setsockopt(line->poll_descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        peer.accept_one();
        line->modem_status(1);
        EXPECT_TRUE(peer.saw({TELNET_IAC, TELNET_WILL, OPTION_COM_PORT}));
        peer.send({TELNET_IAC, TELNET_DO, OPTION_COM_PORT});
        pump_until_read(*line, 2);
        EXPECT_TRUE(line->com_port_agreed());
    }
};

// A server that floods: what the port cannot hold is dropped and counted; what it kept comes
// in order, the oldest first.
TEST(Rfc2217Line, AFloodIsHeldOnlyAsFarAsThePortCouldHoldIt) {
    AgreedPort port;
    Bytes flood(256 * 1024);
    for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<uint8_t>(i % 251);
    size_t sent = 0;
    fcntl(port.peer.conn, F_SETFL, O_NONBLOCK);
    while (sent < flood.size()) {
        ssize_t n = write(port.peer.conn, flood.data() + sent, flood.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        readable(port.line->poll_descriptor(), 100);
        port.line->modem_status(3);   // the line reads, the program does not
    }
    for (int i = 0; i < 100 && port.line->bytes_dropped() + Rfc2217Line::RECEIVE_HOLD < flood.size(); ++i) {
        readable(port.line->poll_descriptor(), 100);
        port.line->modem_status(3);
    }
    EXPECT_EQ(port.line->bytes_dropped(), flood.size() - Rfc2217Line::RECEIVE_HOLD);
    uint8_t byte = 0;
    Nanos arrived = 0;
    size_t got = 0;
    bool in_order = true;
    while (port.line->receive(4, &byte, &arrived)) in_order = in_order && byte == flood[got++];
    EXPECT_EQ(got, Rfc2217Line::RECEIVE_HOLD);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(port.line->alive());
}

// A server that never reads while it asks for options without end: the replies cannot pile
// up, and the line is dead, with the reason for the end.
TEST(Rfc2217Line, AServerThatNeverReadsMakesTheLineDead) {
    struct Case { const char* what; bool flood_requests; Nanos then; const char* said; };
    const Case cases[] = {
        {"requests without end", true, 4, "KiB of what was sent unread"},
        {"a stalled reader", false, 4 + Rfc2217Line::OUTPUT_STALL + 1, "did not take what was sent within 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notes_text();
        AgreedPort port;
        Bytes requests;
        for (int i = 0; i < 4096; ++i) requests.insert(requests.end(), {TELNET_IAC, TELNET_DO, OPTION_ECHO});
        fcntl(port.peer.conn, F_SETFL, O_NONBLOCK);
        Nanos t = 3;
        for (int round = 0; round < 1000 && port.line->alive(); ++round) {
            if (c.flood_requests) {
                ssize_t ignored = write(port.peer.conn, requests.data(), requests.size());
                (void)ignored;
                readable(port.line->poll_descriptor(), 10);
            } else {
                for (int i = 0; i < 4096; ++i) port.line->transmit(t, 'x');
            }
            port.line->modem_status(t);
            struct pollfd p = {port.line->poll_descriptor(), POLLOUT, 0};
            if (!c.flood_requests && poll(&p, 1, 0) == 0) {   // the socket is all but full: these wait
                for (int i = 0; i < 16384; ++i) port.line->transmit(t, 'x');
                break;
            }
        }
        port.line->modem_status(c.then);
        EXPECT_FALSE(port.line->alive());
        EXPECT_NE(notes_text().find(c.said), std::string::npos);
    }
}

// What the program sends while the server has not yet answered COM-PORT-OPTION waits, but only
// so far: a server that stays silent cannot grow the program either.
TEST(Rfc2217Line, WhatWaitsForTheAnswerIsBounded) {
    notes_text();
    Peer silent;
    Rfc2217Line line("127.0.0.1", silent.port);
    silent.accept_one();
    line.modem_status(1);
    for (size_t i = 0; i < 4 * Rfc2217Line::OUTPUT_HOLD && line.alive(); ++i) line.transmit(2, 'x');
    EXPECT_FALSE(line.alive());
    EXPECT_NE(notes_text().find("did not answer while"), std::string::npos);
}

// After a crash, DTR goes off from the signal handler itself, as a whole command.
TEST(Rfc2217Line, HangsUpFromTheSignalSafePath) {
    AgreedPort port;
    port.line->control(3, true, true);
    ASSERT_TRUE(port.peer.saw(command(CPO_SET_CONTROL, {CONTROL_DTR_ON})));
    rfc2217_lines_hang_up();
    EXPECT_TRUE(port.peer.saw(command(CPO_SET_CONTROL, {CONTROL_DTR_OFF})));
}
}  // namespace
