// tests/linux/net/net_modem_test.cpp — the network modem against servers on loopback written here:
// a TCP peer, and a TLS peer with a certificate made for the test, in real time.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/net/net_peers.h"
#include "platform/linux/lines/trace.h"
#include "support/line_notes_text.h"

namespace {
using namespace net_test;

// The whole life of a plain call from one thread: the modem is driven by the rig, and the carrier
// moves only in the callable handed to until, so a wait without that callable can see nothing new
// from the peer.
TEST(NetModem, ATcpCallCarriesBytesBothWaysAndDtrOffEndsItAtOnce) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    TcpPeer peer;
    rig.type("ATE0\r");
    rig.type("ATDT5550142\r");
    // The connection is accepted while the rig waits for DCD. The test on peer.fd keeps the first
    // descriptor, which a later take would otherwise overwrite.
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer.fd < 0) peer.fd = listener.take(); }));
    ASSERT_TRUE(rig.got_text("CONNECT 9600"));
    rig.type("frame\r");
    ASSERT_TRUE(rig.until([&] { return peer.seen == "frame\r"; }, [&] { peer.pump(); }));
    ASSERT_EQ(write(peer.fd, "\x06", 1), 1);
    ASSERT_TRUE(rig.got_text("\x06"));
    // DTR goes off here. DCD is read next with no wait between, so the hangup has to take effect
    // inside this call; the peer sees its end of the connection close only later, through pump.
    rig.line.control(rig.now(), false, true);
    EXPECT_FALSE(rig.dcd()) << "DTR off (&D2) hangs up at once";
    ASSERT_TRUE(rig.until([&] { return peer.ended; }, [&] { peer.pump(); })) << "the connection closed";
    // Still the one frame: neither the command lines typed before the call nor the hangup put a
    // byte on the connection.
    EXPECT_EQ(peer.seen, "frame\r");
}

// Dials the listener through the rig until the call is up and the modem has said CONNECT.
void call_up(NetRig& rig, Listener& listener, TcpPeer& peer) {
    rig.type("ATE0DT5550142\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer.fd < 0) peer.fd = listener.take(); }));
    ASSERT_TRUE(rig.got_text("CONNECT"));
}

// The call's own socket, found among the process's descriptors by the port it is connected to.
int socket_connected_to(const std::string& port) {
    for (int fd = 3; fd < 1024; ++fd) {
        struct sockaddr_in a{};
        socklen_t length = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_family == AF_INET &&
            std::to_string(ntohs(a.sin_port)) == port)
            return fd;
    }
    return -1;
}

// A carrier slow to read fills a send buffer made as small as the kernel allows: the socket
// takes part of what is held, and the rest must follow it, each byte once and in order.
TEST(NetModem, WhatAFullSocketDidNotTakeFollowsWhatItTookEachByteOnce) {
    Listener listener;
    int tiny = 1;   // the kernel's least
    ASSERT_EQ(setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    TcpPeer peer;
    ASSERT_NO_FATAL_FAILURE(call_up(rig, listener, peer));
    int call = socket_connected_to(listener.port);
    ASSERT_GE(call, 0);
    ASSERT_EQ(setsockopt(call, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
    constexpr int ROUNDS = 24, UNREAD_ROUNDS = 6, CHUNK = 1000;
    std::string sent;
    for (int round = 0; round < ROUNDS; ++round) {
        std::string chunk;
        for (int i = 0; i < CHUNK - 1; ++i) chunk += static_cast<char>('!' + (round * CHUNK + i) % 90);
        chunk += '\r';
        rig.type(chunk);
        sent += chunk;
        int passes = 0;
        rig.until([&] { return ++passes > 8; }, [&] { if (round >= UNREAD_ROUNDS) peer.pump(); });
    }
    rig.until([&] { return peer.seen.size() >= sent.size(); }, [&] { peer.pump(); });
    EXPECT_EQ(peer.seen.size(), sent.size());
    EXPECT_TRUE(peer.seen == sent) << "first difference at byte "
                                   << std::mismatch(sent.begin(), sent.end(), peer.seen.begin(), peer.seen.end()).first - sent.begin();
    EXPECT_EQ(notes_text().find("bytes were lost"), std::string::npos);
}

// Bytes come a character time apart, each on a wake of its own; the batch they fill leaves with
// the last byte of its hold, so the line asks for no wake between two bytes. Times are the
// line's own, as the machine gives them; the socket and the carrier are real.
TEST(NetModem, ABatchLeavesWithTheByteThatCompletesItNotOnAWakeOfItsOwn) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    TcpPeer peer;
    ASSERT_NO_FATAL_FAILURE(call_up(rig, listener, peer));
    const Nanos character = character_time(AT_9600_8N1);
    const std::string frame = std::string(111, 'a') + "\r";
    Nanos at = rig.now();
    int wakes_between_bytes = 0;
    std::string sent_by_now;
    for (size_t i = 0; i < frame.size(); ++i, at += character) {
        rig.line.transmit(at, static_cast<uint8_t>(frame[i]));
        if (i + 1 < frame.size() && rig.line.next_event(at) < at + character) ++wakes_between_bytes;
    }
    EXPECT_EQ(wakes_between_bytes, 0);
    ASSERT_TRUE(rig.until([&] { return peer.seen.size() >= frame.size(); }, [&] { peer.pump(); }));
    EXPECT_EQ(peer.seen, frame);
}

// What the carrier sent waits on the socket until poll() finds it readable: the line's looks at
// every wake never read it before then.
TEST(NetModem, TheSocketIsReadOnlyWhenPollFoundItReadable) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    TcpPeer peer;
    ASSERT_NO_FATAL_FAILURE(call_up(rig, listener, peer));
    rig.got.clear();
    ASSERT_EQ(write(peer.fd, "\x06", 1), 1);
    struct pollfd p = {rig.line.poll_descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
    for (int look = 0; look < 5; ++look) rig.take_bytes();
    EXPECT_EQ(rig.got, "") << "read before poll() was heard";
    rig.line.descriptor_readable();
    rig.take_bytes();
    EXPECT_EQ(rig.got, "\x06");
}

// Each direction sends one byte with its top bit set. Typed 0xC1 must reach the carrier as 0x41,
// 'A', and 0xE2 from the carrier must reach the PC as 0x62, 'b'.
TEST(NetModem, SevenBitsClearTheEighthBitBothWays) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    rig.line.settings(rig.now(), AT_2400_7E1);
    TcpPeer peer;
    // Q1 silences result codes, so no CONNECT follows the echo. Once got is cleared, whatever
    // appears in it came from the carrier, and the later wait for "not empty" can rely on that.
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

// The far end hangs up here, not the PC. The peer is a bare descriptor so that the test can close
// it at a chosen moment, after DCD is up.
TEST(NetModem, TheCarrierClosingDropsDcd) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    int peer = -1;
    rig.type("ATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer < 0) peer = listener.take(); }));
    close(peer);
    ASSERT_TRUE(rig.until([&] { return !rig.dcd(); }));
    EXPECT_TRUE(rig.got_text("NO CARRIER"));
    // Emptied so that the OK below can only answer the AT typed after the call ended.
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
        // Nothing listens on this port, so a dial fails quickly and leaves the modem in command
        // mode, where the claim text then arrives.
        NetCallSetup setup = fixed("tcp://127.0.0.1:" + closed_port());
        setup.com = 1;
        NetRig rig(setup);
        rig.type("ATE0\rATDT5550142\r");
        ASSERT_TRUE(rig.got_text("NO CARRIER"));
        // No AT in it, so it is refused. Its length without the CR is 8 for the name, 6 spaces, 8
        // digits, a space and 5 digits: the 28 bytes looked for in the trace.
        rig.type("DOE JANE      19610412 99213\r");
        rig.type("CATDOG 19610412\r");   // an AT, then a D: a dial of claim text
        // The two results must stand directly one after the other, which also shows that the
        // refused line got no answer of its own.
        ASSERT_TRUE(rig.got_text("NO CARRIER\r\n\r\nNO CARRIER"));
    }
    // The rig is gone by now, so what it traced while closing is in the file too. The trace is
    // closed before it is read, so that nothing is still held back from it.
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

// A flood from the carrier to a PC that keeps reading comes through whole and in order: the
// socket is read only as far as the modem has room, so nothing is dropped and nothing grows.
TEST(NetModem, AFloodArrivesWholeAndInOrder) {
    Listener listener;
    NetRig rig(fixed("tcp://127.0.0.1:" + listener.port));
    int peer = -1;
    rig.type("ATE0Q1\rATDT1\r");
    ASSERT_TRUE(rig.until([&] { return rig.dcd(); }, [&] { if (peer < 0) peer = listener.take(); }));
    rig.got.clear();
    rig.take_most = 50;   // so that the modem still holds some when it is read again
    std::string flood;
    // Counting numbers make a lost, doubled or swapped piece visible, which a run of one letter
    // would not. The text runs "0,1,2," up to "4221,", where it reaches exactly 20000 bytes.
    for (int i = 0; flood.size() < 20000; ++i) flood += std::to_string(i) + ",";
    size_t written = 0;
    ASSERT_TRUE(rig.until([&] { return rig.got.size() == flood.size(); }, [&] {
        if (written == flood.size()) return;
        // Offers the part not yet taken. A short write moves the mark by what went out, and a
        // failed one leaves it, so the next turn of the wait carries on from the same byte.
        ssize_t n = write(peer, flood.data() + written, flood.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
    }));
    // Compared as a bool, so that a failure does not print two strings of 20000 bytes.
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
        if (ready > 0) {
            ++woken_by_the_line;
            rig->line.descriptor_readable();
        }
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
    // Tells an option given with an empty name from an option not given at all; the name itself is
    // empty in both cases.
    options.phonebook_given = true;
    NetModemShared shared;
    std::string error;
    int status = 0;
    EXPECT_FALSE(net_modem_prepare(options, true, false, &shared, &error, &status));
    EXPECT_EQ(status, NET_SETUP_USAGE);
    EXPECT_EQ(error, "--phonebook: the file name is empty");
}

// Each case must end in NO CARRIER for the PC, which learns no more than that, while the exact
// reason goes to the notes for the person at the terminal.
TEST(NetModem, NoCarrierWithTheReasonOnStderr) {
    std::string tls_error;
    auto tls = TlsClientContext::create(TlsOptions{}, &tls_error);
    ASSERT_NE(tls, nullptr) << tls_error;
    Listener plain;   // accepts, says something that is no TLS, and closes
    Listener silent;  // accepts and says nothing
    Phonebook book;
    std::string error;
    // The entry is written 555-0142 and a case below dials (555)0142: punctuation does not count
    // in the match. A leading 9 does, so 9,555-0142 becomes 95550142 and is not found.
    ASSERT_TRUE(parse_phonebook("555-0142 tcp://127.0.0.1:" + closed_port() + "\n", &book, &error));
    NetCallSetup in_book;
    in_book.book = &book;

    // garbage_fd is a listening socket on which the test itself must accept and answer, or -1 when
    // the case needs no such peer.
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
            // Answers one connection only, and only in the case that names a listener; in the
            // others the wait has no carrier to play.
            if (c.garbage_fd < 0 || accepted >= 0) return;
            accepted = accept(c.garbage_fd, nullptr, nullptr);
            if (accepted >= 0 && write(accepted, "garbage\r\n", 9) == 9) close(accepted);
        }));
        EXPECT_FALSE(rig.dcd());
        EXPECT_NE(notes_text().find(c.reason), std::string::npos) << c.reason;
        // The kernel completes a TCP connection to a listening socket before anyone accepts it,
        // which is how the silent case gets as far as the handshake. The connection is taken off
        // the queue here so that it does not stay for later.
        int leftover = silent.take();
        if (leftover >= 0) close(leftover);
    }
}

// A dial that reaches the live listener of several: DCD, and what the trace and the notes said.
struct Reached {
    bool dcd = false;
    Nanos after = 0;
    std::string trace;
};

// Records one dial in a trace of its own and hangs up again. A call that never connects is
// returned with dcd false instead of failing here, so that the caller can show the trace with its
// own message.
Reached dial_until_connected(const NetCallSetup& setup, Listener& live, const char* dial) {
    ScratchDir dir;
    std::string trace_path = dir.file("trace");
    std::string error;
    trace_open(trace_path, &error);
    NetRig rig(setup);
    Reached r;
    int accepted = -1;
    rig.type(dial);
    r.dcd = rig.until([&] { return rig.dcd(); }, [&] { if (accepted < 0) accepted = live.take(); });
    r.after = rig.now();
    // Hangs up while the trace is still open, so the end of the call is recorded as well.
    rig.line.control(rig.now(), false, true);
    trace_close();
    std::ifstream in(trace_path);
    std::stringstream text;
    text << in.rdbuf();
    r.trace = text.str();
    if (accepted >= 0) close(accepted);
    return r;
}

TEST(NetModem, APhoneBookLinesUrlsAreTriedInOrderUntilOneAnswers) {
    Listener live;
    Listener silent;
    silent.fall_silent("127.0.0.1");
    const std::string refused = "tcp://127.0.0.1:" + closed_port(), quiet = "tcp://127.0.0.1:" + silent.port,
                      answering = "tcp://127.0.0.1:" + live.port;
    // S7 of 8 s: the silent one has a quarter of it, and the second the rest; of 12 s, a quarter
    // is more than the least an attempt gets.
    struct Case { const char* name; std::string line; const char* dial; const char* first_failure; };
    const Case cases[] = {
        {"the first refuses", "555-0142 " + refused + " " + answering + "\n", "ATS7=8DT5550142\r",
         "Connection refused; trying the next"},
        {"the first is silent", "555-0142 " + quiet + " " + answering + "\n", "ATS7=8DT5550142\r", "no answer within 2."},
        {"the first is silent for a quarter of S7", "555-0142 " + quiet + " " + answering + "\n", "ATS7=12DT5550142\r",
         "no answer within 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phonebook book;
        std::string error;
        ASSERT_TRUE(parse_phonebook(c.line, &book, &error)) << error;
        NetCallSetup setup;
        setup.book = &book;
        notes_text();
        Reached r = dial_until_connected(setup, live, c.dial);
        EXPECT_TRUE(r.dcd) << r.trace;
        EXPECT_NE(r.trace.find(c.first_failure), std::string::npos) << r.trace;
        EXPECT_NE(r.trace.find("calling the next URL, " + answering), std::string::npos) << r.trace;
        std::string notes = notes_text();
        EXPECT_NE(notes.find(answering + " (127.0.0.1) answered after " + (c.line.find(refused) != std::string::npos ? refused : quiet)),
                  std::string::npos)
            << "stderr names the address that failed first: " << notes;
    }
}

// The name's two addresses come from a hosts file of the test's own, laid over /etc/hosts in a
// mount namespace of a child process; the system's resolver reads it as it reads any.
std::string own_hosts_file(const std::string& hosts) {
    // Root may make a mount namespace directly. Any other user first needs a user namespace in
    // which it counts as root. Where the system allows neither, "skip" is returned, which is no
    // failure.
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return "skip";
    } else {
        // Read before unshare: inside the new user namespace these calls no longer give the
        // outside ids until the maps are written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "skip";
        // An unprivileged process may write gid_map only after setgroups is denied, so this comes
        // first. Each stream is a temporary, closed at the end of its statement, so the writes
        // reach the kernel in this order.
        std::ofstream("/proc/self/setgroups") << "deny";
        // Maps id 0 inside to the caller's own id outside, for a range of one id.
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Without private propagation the mount over /etc/hosts could spread to the namespace this one
    // was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "skip";
    return "";
}

// In the child: "" when the call reached the second address after the first stayed silent.
std::string silent_first_address(const std::string& hosts) {
    // Before any lookup, so that the resolver reads the hosts file laid over the system's.
    std::string fault = own_hosts_file(hosts);
    if (!fault.empty()) return fault;
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // The port is only there to fill the argument; what is wanted is the order in which the
    // resolver gives the addresses. The silent listener goes on whichever comes first, so the
    // order of lines in the hosts file does not matter.
    if (getaddrinfo("carrier.test", "1", &hints, &found) != 0 || found->ai_next == nullptr) return "carrier.test has not two addresses";
    char first[64], second[64];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, first, sizeof first);
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_next->ai_addr)->sin_addr, second, sizeof second);
    freeaddrinfo(found);
    Listener live(second);
    // On the live listener's port, since the one URL dialled gives the same port for both
    // addresses.
    Listener silent(first, std::stoi(live.port));
    silent.fall_silent(first);
    Reached r = dial_until_connected(fixed("tcp://carrier.test:" + live.port), live, "ATS7=8DT1\r");
    if (!r.dcd) return "no carrier; the trace:\n" + r.trace;
    if (r.trace.find("(" + std::string(first) + "): no answer within") == std::string::npos) return "the silent address is not in the trace:\n" + r.trace;
    return "";
}

TEST(NetModem, ANameWhoseFirstAddressIsSilentReachesItsNextWithinS7) {
    ScratchDir dir;
    std::string hosts = dir.file("hosts");
    std::ofstream(hosts) << "127.0.0.2 carrier.test\n127.0.0.1 carrier.test\n";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The namespaces are changed in a child so that the other tests keep the real hosts file. The
    // child has only the forking thread, which a new user namespace requires.
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string fault = silent_first_address(hosts);
        ssize_t ignored = write(report[1], fault.data(), fault.size());
        (void)ignored;
        // Leaves without destructors or exit handlers: the scratch directory and the test
        // framework's state belong to the parent.
        _exit(fault.empty() ? 0 : 1);
    }
    // The parent's copy of the write end has to go, or the read below would never see the end of
    // the pipe.
    close(report[1]);
    std::string fault;
    char chunk[512];
    // Read to the end before waitpid: a child with a report longer than the pipe holds would
    // otherwise block in write while the parent waits for it to exit.
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) fault.append(chunk, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Looked at before the exit status, because a child that skips also exits with 1.
    if (fault == "skip") GTEST_SKIP() << "no mount namespace here to give the test a name with two addresses";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fault;
}

// With no address left to try, one note has to list both, in the order of the phone book line,
// each with its own reason.
TEST(NetModem, EveryAddressAndWhyItFailedIsSaidWhenNoneAnswers) {
    Phonebook book;
    std::string error;
    const std::string a = "tcp://127.0.0.1:" + closed_port(), b = "tcp://127.0.0.1:" + closed_port();
    ASSERT_TRUE(parse_phonebook("1 " + a + " " + b + "\n", &book, &error)) << error;
    NetCallSetup setup;
    setup.book = &book;
    notes_text();
    NetRig rig(setup);
    rig.type("ATDT1\r");
    ASSERT_TRUE(rig.got_text("NO CARRIER"));
    std::string notes = notes_text();
    EXPECT_NE(notes.find("no carrier at any of 2 addresses: " + a + " (127.0.0.1): Connection refused; " + b +
                         " (127.0.0.1): Connection refused"),
              std::string::npos)
        << notes;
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
    // step plays the carrier's side of the handshake, so DCD can come up only while it is run. On
    // failure the notes are printed, as they hold the modem's reason.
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
        // The inner scope ends the line with the call up and DTR never dropped, so the closing
        // falls to the destructors.
        NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
        rig.type("ATE0\rATDT1\r");
        // The carrier's side done too: its session tickets out before the socket goes.
        ASSERT_TRUE(rig.until([&] { return rig.dcd() && peer.up; }, [&] { peer.step(listener); })) << notes_text();
    }
    // No rig is left to wait with, so the peer is stepped directly. The limit is 1000 waits of at
    // most 5 ms, about 5 s, and data on the socket ends a wait early.
    for (int i = 0; i < 1000 && !peer.ended; ++i) {
        peer.step(listener);
        struct pollfd p = {peer.fd, POLLIN, 0};
        poll(&p, 1, 5);
    }
    ASSERT_TRUE(peer.ended);
    EXPECT_TRUE(peer.closed_cleanly) << "close_notify before the connection closed";
}

TEST(NetModemTls, ACertificateForAnotherNameIsNoCarrierWithTheReason) {
    // Made for another name than the address dialled. The client context comes from the same
    // files, so the error expected below is about the name and not about an unknown issuer.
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
        // The peer is given the client's certificate itself as the authority to check against, so
        // exactly that certificate passes.
        SSL_CTX_load_verify_locations(peer.ctx, client.cert.c_str(), nullptr);
        // The second flag matters: with SSL_VERIFY_PEER alone a client that presents nothing would
        // still be let in, and the case without a certificate would carry bytes.
        SSL_CTX_set_verify(peer.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        NetRig rig(fixed("tls://127.0.0.1:" + listener.port, tls.get()));
        rig.type("ATE0\rATDT1\r");
        // TLS 1.3 settles the client's certificate after the client is done: the first byte tells.
        ASSERT_TRUE(rig.until([&] { return peer.ended || !peer.seen.empty(); }, [&] {
            peer.step(listener);
            // DCD may come up even for a client about to be rejected, so it proves nothing here. A
            // byte is typed on each turn until one arrives or the peer ends the connection.
            if (rig.dcd() && peer.seen.empty()) rig.type("x");
        }));
        EXPECT_EQ(!peer.seen.empty(), with_certificate);
        if (peer.up && peer.ssl != nullptr) {
            // This call returns a reference of its own, which X509_free gives back; freeing null
            // does nothing, so the case without a certificate needs no branch.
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
    // The certificate file stands in as the key: it exists and can be read, but holds no private
    // key, so the failure is about its content and not a missing file.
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
        // Compares only as many characters as the expected text has, so the file name and the
        // library's reason after "--ca " or "--key " are left open.
        EXPECT_EQ(error.compare(0, std::string(c.error).size(), c.error), 0) << error;
    }
}
}  // namespace
