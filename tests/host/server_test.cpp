// tests/host/server_test.cpp — the receiver on loopback: whole calls, a disk that fills up, and
// callers that misbehave, each ending only its own call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/full_disk.h"
#include "host/metrics/metrics.h"
#include "host/test_caller.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int DELAY_MS = 50;

ServeOptions loopback(std::vector<std::string> listen = {"tcp://127.0.0.1:0"}) {
    ServeOptions o;
    o.listen = std::move(listen);
    o.answer_delay = DELAY_MS * NS_PER_MS;
    o.most_calls_per_peer = 100;   // every test caller comes from 127.0.0.1
    o.threads = 3;                 // calls handed between loops
    return o;
}

std::vector<CallRow> calls_in(Store& store) {
    std::vector<CallRow> calls;
    std::string error;
    EXPECT_TRUE(store.calls(calls, error)) << error;
    return calls;
}

std::vector<std::string> lines_in(Store& store, int64_t call, std::vector<bool>* flags = nullptr) {
    std::vector<ClaimRow> rows;
    std::string error;
    EXPECT_TRUE(store.claims(call, rows, error)) << error;
    std::vector<std::string> lines;
    for (const ClaimRow& r : rows) {
        std::string data(reinterpret_cast<const char*>(r.frame.data), FRAME_DATA_BYTES);
        lines.push_back(data.substr(0, data.find_last_not_of(' ') + 1));
        if (flags) flags->push_back(r.frame.possible_resend);
    }
    return lines;
}

struct Fixture {
    TempDir dir;
    std::string path = dir.path + "/claims.db";
    std::unique_ptr<Store> store;
    explicit Fixture(const char* vfs = nullptr) {
        std::string error;
        store = open_store(StoreOptions{path, true, vfs}, error);
        EXPECT_TRUE(store) << error;
    }
    // Another connection to the same file, as the operator's commands would open it.
    std::unique_ptr<Store> reader() {
        std::string error;
        return open_store(StoreOptions{path, false}, error);
    }
};

// Machines without IPv6 (some containers) cannot bind ::1; the IPv6 half is left out there.
bool have_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

TEST(Receiver, AWholeCallIsStoredInOrderWithEachAckAfterTheDelay) {
    Fixture f;
    std::vector<std::string> listen = {"tcp://127.0.0.1:0"};
    if (have_ipv6_loopback()) listen.push_back("tcp://[::1]:0");
    RunningHost host(loopback(listen), *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    const std::vector<std::string> lines = {"CLAIM 1 SMITH", "CLAIM 2 JONES", "CLAIM 2 JONES", ""};
    TestCaller caller(host.port());
    ASSERT_TRUE(caller.connected());
    caller.send("\x7F noise from the line\r");
    for (const std::string& line : lines) {
        auto sent = Clock::now();
        ASSERT_TRUE(caller.send(frame_of(line)));
        ASSERT_EQ(caller.answer(), ACK) << line;
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(DELAY_MS)) << "never inside the program's drain";
    }
    caller.send("\x04");
    EXPECT_EQ(caller.answer(), -1) << "EOT ends the call";

    // The IPv6 listener serves as well, where the machine has ::1.
    bool six = listen.size() > 1;
    TestCaller v6(six ? host.port(1) : 1, "::1");
    if (six) {
        ASSERT_TRUE(v6.connected());
        v6.send("\r" + frame_of("OVER IPV6") + "\x04");
        EXPECT_EQ(v6.answer(), ACK);
    }
    host.stop();
    auto reader = f.reader();
    std::vector<CallRow> calls = calls_in(*reader);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
    EXPECT_EQ(calls[0].counts.acknowledged, 4);
    EXPECT_EQ(calls[0].counts.resends, 1) << "the equal line right after is flagged";
    std::vector<bool> flags;
    EXPECT_EQ(lines_in(*reader, calls[0].id, &flags), lines);
    EXPECT_EQ(flags, (std::vector<bool>{false, false, true, false}));
    if (six) {
        EXPECT_EQ(calls.at(1).peer.rfind("[::1]:", 0), 0u);
        EXPECT_EQ(lines_in(*reader, calls[1].id), std::vector<std::string>{"OVER IPV6"});
    }
}

TEST(Receiver, AFrameTheDiskCannotTakeGetsNoAckAndTheServerGoesOn) {
    full_disk::install();
    Fixture f(full_disk::NAME);
    RunningHost host(loopback(), *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    std::vector<std::string> acknowledged;
    {
        TestCaller caller(host.port());
        caller.send("\r");
        for (int i = 0; i < 5; ++i) {
            std::string line = "BEFORE " + std::to_string(i);
            caller.send(frame_of(line));
            ASSERT_EQ(caller.answer(), ACK);
            acknowledged.push_back(line);
        }
        full_disk::budget = 0;
        caller.send(frame_of("ON A FULL DISK"));
        EXPECT_EQ(caller.answer(), -1) << "no ACK, and the call ends";
    }
    // The disk stays full until the call's closing row has met it too (or a while has passed).
    int refused = full_disk::refused;
    for (int i = 0; i < 200 && full_disk::refused == refused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    refused = full_disk::refused;
    {
        TestCaller meanwhile(host.port());
        meanwhile.send("\r" + frame_of("WHILE THE DISK IS FULL"));
        EXPECT_EQ(meanwhile.answer(), -1) << "a call that could not be kept is hung up at once";
    }
    // The retry that call hurried has met the full disk before space comes back, so that only
    // the store's own retry can find the space.
    for (int i = 0; i < 300 && full_disk::refused == refused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Space again: no call needs to come for the receiver to find out (a call would hurry it);
    // the next one is taken.
    full_disk::install();
    std::string why;
    for (int i = 0; i < 300 && !store_healthy(why); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(store_healthy(why)) << "the store was not tried again until a call came: " << why;
    int answer = -1;
    for (int dial = 0; dial < 50 && answer != ACK; ++dial) {
        TestCaller next(host.port());
        next.send("\r" + frame_of("AFTER SPACE CAME BACK"));
        answer = next.answer();
        if (answer == ACK) {
            next.send("\x04");
            next.answer();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(answer, ACK) << "the receiver stayed up and takes calls again";
    host.stop();
    auto reader = f.reader();
    std::vector<CallRow> calls = calls_in(*reader);
    ASSERT_EQ(calls.size(), 2u) << "the calls turned away while the disk was full are not recorded";
    EXPECT_EQ(lines_in(*reader, calls[0].id), acknowledged);
    EXPECT_EQ(calls[0].outcome, Outcome::cut_off);
    EXPECT_EQ(calls[0].reason, "the store failed");
    EXPECT_EQ(calls[0].counts.acknowledged, 5);
    EXPECT_EQ(lines_in(*reader, calls[1].id), std::vector<std::string>{"AFTER SPACE CAME BACK"});
}

TEST(Receiver, MisbehavingCallersEndOnlyTheirOwnCalls) {
    Fixture f;
    ServeOptions o = loopback();
    o.limits.idle = 1 * NS_PER_SECOND;
    o.limits.lone_cr = 2 * NS_PER_SECOND;
    o.limits.longest = 4 * NS_PER_SECOND;   // the good call needs well under a second
    o.limits.most_frames = 20;
    o.limits.preamble_bytes = 1000;
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();

    TestCaller silent(host.port());      // connects and never says a word: no call
    TestCaller half_open(host.port());   // its lone CR and a byte, then never another
    half_open.send("\rz");
    TestCaller garbage(host.port());     // a flood of noise, never a CR
    garbage.send(std::string(5000, '\x55'));
    TestCaller nak_flood(host.port());   // frames, all bad
    nak_flood.send("\r");
    for (int i = 0; i < 30; ++i) nak_flood.send(std::string(111, 'x') + "\r");
    TestCaller slow(host.port());        // its lone CR, then a byte now and then, never a whole frame
    slow.send("\r");
    std::thread trickle([&] {
        for (int i = 0; i < 40 && slow.send("z"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });

    TestCaller good(host.port());
    good.send("\r");
    for (int i = 0; i < 12; ++i) {
        good.send(frame_of("GOOD " + std::to_string(i)));
        ASSERT_EQ(good.answer(), ACK) << i;
    }
    good.send("\x04");
    EXPECT_EQ(good.answer(), -1);
    for (TestCaller* c : {&silent, &half_open, &garbage, &slow}) {
        int last;
        while ((last = c->answer(6000)) >= 0) {}
        EXPECT_EQ(last, -1) << "closed by the receiver";
    }
    trickle.join();
    host.stop();

    auto reader = f.reader();
    std::map<std::string, CallRow> by_peer;
    for (const CallRow& c : calls_in(*reader)) by_peer[c.peer] = c;
    EXPECT_EQ(by_peer.count(silent.address()), 0u) << "a connection that never said a byte left a row";
    EXPECT_EQ(by_peer[half_open.address()].reason, "idle");
    EXPECT_EQ(by_peer[garbage.address()].reason, "too many bytes before the lone CR");
    EXPECT_EQ(by_peer[nak_flood.address()].reason, "too many frames");
    EXPECT_EQ(by_peer[slow.address()].reason, "longest call reached");
    EXPECT_EQ(by_peer[good.address()].reason, "EOT");
    EXPECT_EQ(lines_in(*reader, by_peer[good.address()].id).size(), 12u);
}

// The sum of the counts of `what` in the log's lines about refusals, and how many lines speak of
// a refusal at all.
int refusals_logged(const std::string& log, const std::string& what, int* lines = nullptr) {
    std::ifstream in(log);
    std::string line;
    int total = 0, seen = 0;
    while (std::getline(in, line)) {
        if (line.find("refused") == std::string::npos) continue;
        ++seen;
        size_t at = line.find(" " + what);
        if (at == std::string::npos) continue;
        size_t from = line.find_last_of(":, ", at - 1) + 1;
        total += std::atoi(line.substr(from, at - from).c_str());
    }
    if (lines) *lines = seen;
    return total;
}

// Waits (bounded) until the receiver's log reports `count` refusals of `what`.
bool wait_refusals(const std::string& log, const std::string& what, int count) {
    for (int i = 0; i < 300; ++i) {
        if (refusals_logged(log, what) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A flood of connections beyond the limit costs a counter: no row in the store, and one log
// line a second with the count, not one a connection.
TEST(Receiver, CallsBeyondTheMostAtOnceAreRefusedCountedAndNotRecorded) {
    Fixture f;
    ServeOptions o = loopback();
    o.most_calls = 1;
    std::string log = f.dir.path + "/host.log";
    RunningHost host(o, *f.store, log);
    ASSERT_TRUE(host.opened()) << host.error();
    TestCaller first(host.port());
    first.send("\r" + frame_of("FIRST"));
    ASSERT_EQ(first.answer(), ACK);
    // Spread over a few seconds, so that three loops each reporting on its own would show.
    constexpr int FLOOD = 150;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < FLOOD; ++i) {
        TestCaller stranger(host.port());
        EXPECT_EQ(stranger.answer(), -1) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(wait_refusals(log, "max_calls", FLOOD));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    first.send("\x04");
    first.answer();
    host.stop();
    int lines = 0;
    EXPECT_EQ(refusals_logged(log, "max_calls", &lines), FLOOD);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << "at most one line a second, over " << seconds << " s";
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
}

// One address holds its share and no more; a slot it gives back can be taken again.
TEST(Receiver, ACallerOverItsShareIsRefusedWhileOthersGetIn) {
    Fixture f;
    ServeOptions o = loopback();
    o.most_calls_per_peer = 2;
    std::string log = f.dir.path + "/host.log";
    RunningHost host(o, *f.store, log);
    ASSERT_TRUE(host.opened()) << host.error();
    auto one = std::make_unique<TestCaller>(host.port());
    TestCaller two(host.port());
    for (TestCaller* c : {one.get(), &two}) {
        c->send("\r" + frame_of("IN"));
        ASSERT_EQ(c->answer(), ACK);
    }
    {
        TestCaller third(host.port());
        EXPECT_EQ(third.answer(), -1) << "over its share";
    }
    {
        TestCaller other(host.port(), "127.0.0.1", "127.0.0.2");   // another address has a share of its own
        other.send("\r" + frame_of("ELSEWHERE"));
        EXPECT_EQ(other.answer(), ACK);
        other.send("\x04");
        EXPECT_EQ(other.answer(), -1);
    }
    one->send("\x04");
    EXPECT_EQ(one->answer(), -1);
    one.reset();
    int got = -1;
    for (int i = 0; i < 50 && got != ACK; ++i) {   // the slot comes back as the receiver ends the call
        TestCaller again(host.port());
        again.send("\r" + frame_of("AGAIN"));
        got = again.answer();
        if (got == ACK) {
            again.send("\x04");
            again.answer();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(got, ACK) << "a slot given back is taken again";
    EXPECT_TRUE(wait_refusals(log, "peer_share", 1));
    host.stop();
    std::vector<CallRow> calls = calls_in(*f.reader());
    EXPECT_EQ(calls.size(), 4u) << "the refused caller has no row";
    for (const CallRow& c : calls) EXPECT_NE(c.outcome, Outcome::refused);
}

TEST(Receiver, StoppingSendsTheAcksAlreadyEarnedThenCutsTheCallsOff) {
    Fixture f;
    ServeOptions o = loopback();
    o.answer_delay = 300 * NS_PER_MS;
    auto host = std::make_unique<RunningHost>(o, *f.store);
    ASSERT_TRUE(host->opened()) << host->error();
    TestCaller caller(host->port());
    caller.send("\r" + frame_of("IN FLIGHT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread stopper([&] { host->stop(); });
    EXPECT_EQ(caller.answer(), ACK) << "the frame was stored: its ACK still goes out";
    EXPECT_EQ(caller.answer(), -1);
    stopper.join();
    auto reader = f.reader();
    std::vector<CallRow> calls = calls_in(*reader);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::cut_off);
    EXPECT_EQ(calls[0].reason, "the receiver stopped");
    EXPECT_EQ(lines_in(*reader, calls[0].id), std::vector<std::string>{"IN FLIGHT"});
}
// A receiver that dies mid-call: its store as the disk holds it at that moment (the file and its
// WAL copied while the call is up) is opened by the next receiver, which ends the call as cut off
// with its counts taken again, and tells the frame stored but never acknowledged from the rest.
TEST(Receiver, ARestartRecountsTheCallsCutOffAndFlagsTheFrameStoredButNotAcknowledged) {
    Fixture f;
    ServeOptions o = loopback();
    o.answer_delay = 1000 * NS_PER_MS;   // the last frame's ACK is still owed when the receiver dies
    o.stop_grace = 0;
    std::string copy = f.dir.path + "/crashed.db";
    {
        ServeOptions quick = o;
        quick.answer_delay = DELAY_MS * NS_PER_MS;
        RunningHost host(quick, *f.store);
        ASSERT_TRUE(host.opened()) << host.error();
        TestCaller caller(host.port());
        caller.send("\r");
        for (const char* line : {"ONE", "ONE", "TWO"}) {   // the second an equal line: a possible resend
            caller.send(frame_of(line));
            ASSERT_EQ(caller.answer(), ACK);
        }
        caller.send("bad\r");
        ASSERT_EQ(caller.answer(), NAK);
        // The answers of the next frame wait long enough for the copy.
        host.stop();
    }
    {
        RunningHost host(o, *f.store);
        ASSERT_TRUE(host.opened()) << host.error();
        TestCaller caller(host.port());
        caller.send("\r");
        caller.send(frame_of("FIRST"));
        EXPECT_EQ(caller.answer(), ACK);
        caller.send("garbled\r");
        EXPECT_EQ(caller.answer(), NAK);
        caller.send(frame_of("FIRST"));   // a resend: stored flagged, its ACK never leaves
        caller.send("x");                  // and a byte of a next frame, read or not
        auto reader = f.reader();
        std::vector<CallRow> calls;
        for (int i = 0; i < 300; ++i) {
            if (lines_in(*reader, 2).size() == 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(lines_in(*reader, 2).size(), 2u) << "the second frame is stored";
        std::filesystem::copy_file(f.path, copy);
        std::filesystem::copy_file(f.path + "-wal", copy + "-wal");
    }
    std::string error;
    auto crashed = open_store(StoreOptions{copy, true}, error);
    ASSERT_TRUE(crashed) << error;
    {
        RunningHost again(loopback(), *crashed);
        ASSERT_TRUE(again.opened()) << again.error();
    }
    std::vector<CallRow> calls = calls_in(*crashed);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].outcome, Outcome::cut_off) << "stopped with SIGTERM, before the crash";
    EXPECT_EQ(calls[0].counts.frames, 4);
    EXPECT_EQ(calls[0].counts.acknowledged, 3);
    EXPECT_EQ(calls[0].counts.naks, 1);
    EXPECT_EQ(calls[0].counts.resends, 1);
    const CallRow& cut = calls[1];
    EXPECT_EQ(cut.outcome, Outcome::cut_off);
    EXPECT_EQ(cut.reason, "the receiver stopped");
    EXPECT_EQ(cut.counts.frames, 3);
    EXPECT_EQ(cut.counts.acknowledged, 1);
    EXPECT_EQ(cut.counts.naks, 1);
    EXPECT_EQ(cut.counts.resends, 1);
    std::vector<ClaimRow> rows;
    ASSERT_TRUE(crashed->claims(cut.id, rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].unacknowledged);
    EXPECT_TRUE(rows[1].unacknowledged) << "stored, its ACK never left";
    EXPECT_TRUE(rows[1].frame.possible_resend);
    rows.clear();
    ASSERT_TRUE(crashed->claims(calls[0].id, rows, error)) << error;
    for (const ClaimRow& r : rows) EXPECT_FALSE(r.unacknowledged);
}
}  // namespace

namespace {
TEST(Receiver, AConnectAndCloseIsAProbeAndNeverACall) {
    Fixture f;
    RunningHost host(loopback(), *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    { TestCaller probe(host.port()); }
    TestCaller good(host.port());
    good.send("\r" + frame_of("AFTER THE PROBE"));
    EXPECT_EQ(good.answer(), ACK);
    good.send("\x04");
    good.answer();
    host.stop();
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 1u) << "the probe left a row";
    EXPECT_EQ(calls[0].id, 1) << "the probe took a call number";
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
}

TEST(Receiver, BehindABalancerTheCallIsTheHeadersCallerAndABadHeaderNoCall) {
    Fixture f;
    ServeOptions o = loopback();
    o.proxy_protocol = true;
    o.proxy_from = cidrs("127.0.0.0/8");
    o.most_calls_per_peer = 2;
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    // Both count against the balancer until their headers name the callers; then against those.
    TestCaller v1(host.port());
    TestCaller v2(host.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v1.send("PROXY TCP4 192.0.2.7 10.0.0.1 5000 7001\r\n\r" + frame_of("FROM A PRACTICE"));
    EXPECT_EQ(v1.answer(), ACK);
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C", 16);
    header += std::string("\xC6\x33\x64\x09\x0A\x00\x00\x01\x13\x89\x1B\x59", 12);   // 198.51.100.9:5001
    v2.send(header + "\r" + frame_of("FROM ANOTHER"));
    EXPECT_EQ(v2.answer(), ACK) << "a second caller behind the same balancer has a share of its own";
    TestCaller bare(host.port());
    bare.send("\r" + frame_of("NO HEADER"));
    EXPECT_EQ(bare.answer(), -1) << "refused without a header";
    { TestCaller check(host.port()); check.send(std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16)); }
    for (TestCaller* c : {&v1, &v2}) {
        c->send("\x04");
        c->answer();
    }
    host.stop();
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 2u) << "a bad header or a balancer's check left a row";
    EXPECT_EQ(calls[0].peer, "192.0.2.7:5000");
    EXPECT_EQ(calls[1].peer, "198.51.100.9:5001");
    EXPECT_EQ(lines_in(*f.reader(), calls[0].id), std::vector<std::string>{"FROM A PRACTICE"});
}
}  // namespace

namespace {
const std::string V2_LOCAL("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

// Waits (bounded) until `sample` has grown by `by` from `from`.
bool metric_reaches(const std::string& sample, double from, double by) {
    for (int i = 0; i < 500 && metric_value(sample) < from + by; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return metric_value(sample) >= from + by;
}

// Until the receiver holds `up` calls (a slot goes back just after its connection closes).
bool calls_up_reach(double up) {
    for (int i = 0; i < 500 && metric_value("zantcomm_host_calls_up") != up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return metric_value("zantcomm_host_calls_up") == up;
}

// A caller that comes through: its frame acknowledged, its call left open.
bool acknowledged(TestCaller& caller, const std::string& before = "") {
    return caller.connected() && caller.send(before + "\r" + frame_of("A CLAIM")) && caller.answer() == ACK;
}

// The program pauses up to 99 s after the carrier before its lone CR: a silence shorter than the
// first byte's deadline is no handshake and no idle call, with or without a balancer in front.
// A connection silent past it is let go, counted, and never a row.
TEST(Receiver, ThePauseBeforeTheLoneCrIsWaitedForAndASilentConnectionIsNoCall) {
    for (bool balancer : {false, true}) {
        SCOPED_TRACE(balancer ? "behind a balancer" : "direct");
        Fixture f;
        ServeOptions o = loopback();
        o.limits.idle = NS_PER_SECOND;
        o.handshake_timeout = NS_PER_SECOND;
        o.limits.lone_cr = 3 * NS_PER_SECOND;
        o.proxy_protocol = balancer;
        if (balancer) o.proxy_from = cidrs("127.0.0.1/32");
        RunningHost host(o, *f.store);
        ASSERT_TRUE(host.opened()) << host.error();
        const std::string header = balancer ? "PROXY TCP4 192.0.2.9 10.0.0.1 4000 7001\r\n" : "";
        double late = metric_value("zantcomm_host_refused_total{reason=\"first_byte_timeout\"}");
        TestCaller paused(host.port()), noisy(host.port()), silent(host.port());
        paused.send(header);
        noisy.send(header + "\x7F");   // the line's noise, then the pause
        silent.send(header);
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));   // past the idle and handshake limits
        for (TestCaller* c : {&paused, &noisy}) {
            EXPECT_TRUE(acknowledged(*c)) << "a pause within the first byte's deadline";
            c->send("\x04");
            c->answer();
        }
        EXPECT_EQ(silent.answer(4000), -1) << "closed at the first byte's deadline";
        EXPECT_TRUE(metric_reaches("zantcomm_host_refused_total{reason=\"first_byte_timeout\"}", late, 1));
        host.stop();
        std::vector<CallRow> calls = calls_in(*f.reader());
        ASSERT_EQ(calls.size(), 2u) << "the silent connection left a row";
        for (const CallRow& c : calls) EXPECT_EQ(c.outcome, Outcome::complete);
    }
}

// A balancer sending PROXY headers to a receiver not told of them: its header would otherwise
// be the caller's preamble and the balancer the caller. Refused, nothing stored, said at warning
// once a minute for each source; a call whose first bytes only begin like a header is served.
TEST(Receiver, APROXYHeaderWhereNoneIsExpectedIsRefusedAndSaidOnceAMinute) {
    Fixture f;
    std::string log = f.dir.path + "/host.log";
    RunningHost host(loopback(), *f.store, log);
    ASSERT_TRUE(host.opened()) << host.error();
    double before = metric_value("zantcomm_host_refused_total{reason=\"proxy_unexpected\"}");
    for (const std::string& header : {std::string("PROXY TCP4 192.0.2.7 10.0.0.1 5000 7001\r\n"), V2_LOCAL,
                                      std::string("PROXY UNKNOWN\r\n")}) {
        TestCaller balancer(host.port());
        balancer.send(header + "\r" + frame_of("BEHIND A BALANCER"));
        EXPECT_EQ(balancer.answer(), -1) << "refused";
    }
    TestCaller lone_cr_first(host.port());
    lone_cr_first.send("\r");   // the v2 signature's first byte
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(acknowledged(lone_cr_first));
    lone_cr_first.send("\x04");
    lone_cr_first.answer();
    EXPECT_TRUE(metric_reaches("zantcomm_host_refused_total{reason=\"proxy_unexpected\"}", before, 3));
    host.stop();
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 1u) << "a refused header left a row";
    std::ifstream in(log);
    std::string line;
    int said = 0;
    while (std::getline(in, line))
        if (line.find("--proxy-protocol is off") != std::string::npos) {
            ++said;
            EXPECT_NE(line.find("warning"), std::string::npos) << line;
        }
    EXPECT_EQ(said, 1) << "once a minute for one source";
}

// Headers are believed from the balancers named alone; what the share counts is the caller the
// header names (IPv4 alike however it is written, IPv6 by its network), else the connection's
// own source: a LOCAL or UNKNOWN header, or a connection that has not yet sent its header.
TEST(Receiver, HeadersAreBelievedOnlyFromTheBalancersNamedAndSharesCountTheRightCaller) {
    Fixture f;
    ServeOptions o = loopback();
    o.proxy_protocol = true;
    o.proxy_from = cidrs("127.0.0.2/32,192.0.2.0/24");
    o.most_calls_per_peer = 2;
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    double untrusted = metric_value("zantcomm_host_refused_total{reason=\"proxy_untrusted\"}");
    TestCaller stranger(host.port(), "127.0.0.1", "127.0.0.1");
    stranger.send("PROXY TCP4 9.9.9.9 10.0.0.1 5000 7001\r\n\r" + frame_of("NAMES ITSELF"));
    EXPECT_EQ(stranger.answer(), -1) << "a header from no balancer named";
    EXPECT_TRUE(metric_reaches("zantcomm_host_refused_total{reason=\"proxy_untrusted\"}", untrusted, 1));

    struct Case {
        const char* what;
        std::vector<std::string> headers;   // one caller each, in turn, each held open
        std::vector<bool> taken;
    };
    const std::vector<Case> cases = {
        {"LOCAL and UNKNOWN count against the balancer", {V2_LOCAL, "PROXY UNKNOWN\r\n", V2_LOCAL, "PROXY UNKNOWN\r\n", V2_LOCAL, V2_LOCAL},
         {true, true, false, false, false, false}},
        {"a mapped IPv6 address is the IPv4 caller",
         {"PROXY TCP4 9.9.9.9 10.0.0.1 5000 7001\r\n", "PROXY TCP6 ::ffff:9.9.9.9 ::1 5001 7001\r\n",
          "PROXY TCP4 9.9.9.9 10.0.0.1 5002 7001\r\n", "PROXY TCP4 9.9.9.10 10.0.0.1 5003 7001\r\n"},
         {true, true, false, true}},
        {"IPv6 callers share by their /64",
         {"PROXY TCP6 2001:db8::1 ::1 5000 7001\r\n", "PROXY TCP6 2001:db8::2 ::1 5000 7001\r\n",
          "PROXY TCP6 2001:db8::3 ::1 5000 7001\r\n", "PROXY TCP6 2001:db8:0:1::1 ::1 5000 7001\r\n"},
         {true, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<TestCaller>> held;
        for (size_t i = 0; i < c.headers.size(); ++i) {
            held.push_back(std::make_unique<TestCaller>(host.port(), "127.0.0.1", "127.0.0.2"));
            EXPECT_EQ(acknowledged(*held.back(), c.headers[i]), c.taken[i]) << "caller " << i;
        }
        held.clear();
        ASSERT_TRUE(calls_up_reach(0));
    }
    // Two connections that have not sent their header hold the balancer's share.
    TestCaller quiet1(host.port(), "127.0.0.1", "127.0.0.2"), quiet2(host.port(), "127.0.0.1", "127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TestCaller third(host.port(), "127.0.0.1", "127.0.0.2");
    EXPECT_FALSE(acknowledged(third, "PROXY TCP4 198.51.100.1 10.0.0.1 5000 7001\r\n"));
    host.stop();
    bool mapped_shown_as_ipv4 = false;
    for (const CallRow& c : calls_in(*f.reader())) mapped_shown_as_ipv4 |= c.peer == "9.9.9.9:5001";
    EXPECT_TRUE(mapped_shown_as_ipv4) << "::ffff:9.9.9.9 recorded as 9.9.9.9";
}

// However a call or a connection ends, its slot of --max-calls goes back: many more calls than
// the limit in sequence, probes, headers refused over the caller's share.
TEST(Receiver, EverySlotGoesBackHoweverItsConnectionEnds) {
    Fixture f;
    ServeOptions o = loopback();
    o.proxy_protocol = true;
    o.proxy_from = cidrs("127.0.0.1/32");
    o.most_calls = 3;
    o.most_calls_per_peer = 1;
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    auto header = [](int caller) { return "PROXY TCP4 192.0.2." + std::to_string(caller) + " 10.0.0.1 5000 7001\r\n"; };
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        TestCaller call(host.port());
        ASSERT_TRUE(acknowledged(call, header(i)));
        call.send("\x04");
        EXPECT_EQ(call.answer(), -1);
        ASSERT_TRUE(calls_up_reach(0));
        double probes = metric_value("zantcomm_host_probes_total");
        { TestCaller(host.port()).send(header(i)); }
        ASSERT_TRUE(metric_reaches("zantcomm_host_probes_total", probes, 1));
        ASSERT_TRUE(calls_up_reach(0)) << "a probe's slot";
    }
    TestCaller held(host.port());
    ASSERT_TRUE(acknowledged(held, header(100)));
    for (int i = 0; i < 12; ++i) {
        TestCaller again(host.port());
        EXPECT_FALSE(acknowledged(again, header(100))) << "over the caller's share";
        ASSERT_TRUE(calls_up_reach(1));
    }
    TestCaller other(host.port());
    EXPECT_TRUE(acknowledged(other, header(101))) << "the slots of the refused came back";
}
}  // namespace

// The receiver's own stop and reload: a drain lets the calls up end and takes no new one, and a
// reload opens and closes listeners without touching a call.
namespace {
// A port nothing listens on now, for a listener a reload adds.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// A call's frames, each with its ACK; then EOT, after which the receiver closes.
void whole_call(TestCaller& caller, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        caller.send(frame_of(line));
        EXPECT_EQ(caller.answer(), ACK) << line;
    }
    caller.send("\x04");
    EXPECT_EQ(caller.answer(), -1);
}

TEST(Receiver, ADrainRefusesNewCallsAtOnceAndEndsWhenTheLastCallUpHasEnded) {
    Fixture f;
    ServeOptions o = loopback();
    o.drain = 3600 * NS_PER_SECOND;   // only the calls' end can end this drain in the test's time
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    TestCaller first(host.port()), second(host.port());
    first.send("\r");
    second.send("\r");
    whole_call(first, {"BEFORE THE DRAIN"});
    second.send(frame_of("SECOND BEFORE"));
    ASSERT_EQ(second.answer(), ACK);
    host.server().drain();
    host.server().drain();   // systemd may say it twice; a second SIGTERM is the caller's to tell
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(TestCaller(host.port()).connected()) << "a caller was let in, or left waiting, during the drain";
    whole_call(second, {"SECOND DURING", "SECOND LAST"});
    EXPECT_TRUE(host.ended_within(10)) << "the drain went on after its last call had ended";
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 2u);
    for (const CallRow& c : calls) EXPECT_EQ(c.outcome, Outcome::complete) << c.id;
    // Which of the two got the first number is the loops' race.
    const CallRow& longer = calls[0].counts.acknowledged == 3 ? calls[0] : calls[1];
    EXPECT_EQ(lines_in(*f.reader(), longer.id), (std::vector<std::string>{"SECOND BEFORE", "SECOND DURING", "SECOND LAST"}));
}

TEST(Receiver, ACallStillUpWhenTheDrainEndsIsCutOffAndRecorded) {
    Fixture f;
    ServeOptions o = loopback();
    o.drain = 300 * NS_PER_MS;
    o.stop_grace = 0;
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    TestCaller caller(host.port());
    caller.send("\r" + frame_of("KEPT"));
    ASSERT_EQ(caller.answer(), ACK);
    host.server().drain();
    EXPECT_EQ(caller.answer(), -1) << "the call outlived the drain";
    EXPECT_TRUE(host.ended_within(10));
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::cut_off);
    EXPECT_EQ(calls[0].reason, "the receiver stopped");
    EXPECT_EQ(calls[0].counts.acknowledged, 1);
}

TEST(Receiver, AReloadOpensAndClosesListenersAndRefusesOneItCannotOpenWhole) {
    Fixture f;
    ServeOptions o = loopback();
    RunningHost host(o, *f.store);
    ASSERT_TRUE(host.opened()) << host.error();
    int old_port = host.port();
    TestCaller up(old_port);
    up.send("\r" + frame_of("UP ACROSS THE RELOAD"));
    ASSERT_EQ(up.answer(), ACK);

    int added = free_port();
    ServeOptions next = o;
    next.listen = {"tcp://127.0.0.1:" + std::to_string(added)};
    std::string error;
    ASSERT_TRUE(host.server().reload(next, error)) << error;
    EXPECT_FALSE(TestCaller(old_port).connected()) << "the listener the reload removed still takes calls";
    TestCaller fresh(added);
    ASSERT_TRUE(fresh.connected()) << "the listener the reload added takes no call";
    fresh.send("\r");
    whole_call(fresh, {"ON THE NEW PORT"});

    // One listener that cannot be opened: nothing of the reload is applied.
    int busy_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in busy{};
    busy.sin_family = AF_INET;
    busy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof busy;
    ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr*>(&busy), sizeof busy), 0);
    ASSERT_EQ(listen(busy_fd, 1), 0);
    getsockname(busy_fd, reinterpret_cast<sockaddr*>(&busy), &length);
    ServeOptions bad = o;
    bad.listen = {"tcp://127.0.0.1:" + std::to_string(free_port()), "tcp://127.0.0.1:" + std::to_string(ntohs(busy.sin_port))};
    EXPECT_FALSE(host.server().reload(bad, error));
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    close(busy_fd);
    TestCaller still(added);
    ASSERT_TRUE(still.connected()) << "a refused reload closed a listener";
    still.send("\r");
    whole_call(still, {"AFTER THE REFUSAL"});

    whole_call(up, {"STILL UP"});
    host.stop();
    std::vector<CallRow> calls = calls_in(*f.reader());
    ASSERT_EQ(calls.size(), 3u);
    for (const CallRow& c : calls) EXPECT_EQ(c.outcome, Outcome::complete) << c.id;
}
}  // namespace
