// tests/linux/lines/trace_test.cpp — the trace file: what it says, and what it never holds.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/i8250.h"
#include "platform/linux/lines/trace.h"
#include "support/line_notes_text.h"

namespace {
// A line with bytes and signals to give, that takes everything.
struct ScriptedLine : NullLine {
    // Tests change this through a reference kept after the line has moved into a TraceLine; the
    // next modem_status call then returns the new value.
    uint8_t msr = 0;
    // An int rather than a byte, so that -1 can mean nothing waiting while 0 to 255 all remain
    // usable as data.
    int incoming = -1;
    // Handed out as the arrival time whatever time receive is called with, so a test can have a
    // byte read later than it came.
    Nanos incoming_at = 0;
    int sent = 0;
    void transmit(Nanos, uint8_t) override { ++sent; }
    bool receive(Nanos, uint8_t* byte, Nanos* arrived) override {
        if (incoming < 0) return false;
        *byte = static_cast<uint8_t>(incoming);
        *arrived = incoming_at;
        // Each byte is given once; a test must set incoming again before another receive can
        // succeed.
        incoming = -1;
        return true;
    }
    uint8_t modem_status(Nanos) override { return msr; }
    // Only RTS is on, which is why the traces of this line open with "found DTR off, RTS on".
    uint8_t initial_mcr() override { return MCR_RTS; }
};

// Owns a temporary path for one test. The file already exists when trace_open gets it, and the
// destructor closes the trace before removing the file, also when an ASSERT ends the test early.
struct TraceFile {
    std::string path;
    TraceFile() {
        char name[] = "/tmp/zantcomm-trace-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        chmod(name, 0644);   // as a file someone left there
        path = name;
    }
    ~TraceFile() {
        trace_close();
        unlink(path.c_str());
    }
    // Closes the trace before reading, so nothing more can be recorded in it afterwards. Callers
    // let their TraceLine go out of scope first, because its destruction can still write lines,
    // such as a run not yet ended or a last count of dropped bytes.
    std::string text() const {
        trace_close();
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// What the trace shows of the bytes a run sends, each part at its time.
std::string traced(const std::vector<std::pair<Nanos, std::string>>& parts, uint8_t msr = 0, Nanos carrier_lost = NEVER) {
    TraceFile file;
    std::string error;
    EXPECT_TRUE(trace_open(file.path, &error)) << error;
    auto owned = std::make_unique<ScriptedLine>();
    // The reference stays good after the move because only the unique_ptr changes hands. It must
    // not be used once the TraceLine has been destroyed.
    ScriptedLine& wire = *owned;
    wire.msr = msr;
    {
        TraceLine line(std::move(owned), 1);
        // Asked at time 0, before any byte, so that the opening state and the modem signals stand
        // at the top of the trace and a carrier in msr is known before the first part is sent.
        line.modem_status(0);
        for (const auto& part : parts)
            for (char c : part.second) line.transmit(part.first, static_cast<uint8_t>(c));
        // Dropping DCD here is seen by the trace only if modem_status is called again, so with
        // NEVER the run ends with the carrier as it was.
        wire.msr &= static_cast<uint8_t>(~MSR_DCD);
        if (carrier_lost != NEVER) line.modem_status(carrier_lost);
    }
    return file.text();
}

// Builds 112 bytes: the text padded with blanks to 110, the LRC, then CR. The LRC is whatever the
// caller passes, not a sum over the text, so a test can pick an awkward value such as 13. Text
// longer than 110 would be cut.
std::string frame_of(const std::string& claim, uint8_t lrc) {
    std::string frame = claim;
    frame.resize(110, ' ');
    frame += static_cast<char>(lrc);
    frame += '\r';
    return frame;
}

// Gives every byte the same time, so a run sent by one call has a single possible stamp in the
// expected trace.
void send_text(Line& line, Nanos at, const std::string& text) {
    for (char c : text) line.transmit(at, static_cast<uint8_t>(c));
}

TEST(Trace, ShowsTheDialogueAndFramesButNeverClaimText) {
    TraceFile file;
    std::string error;
    ASSERT_TRUE(trace_open(file.path, &error)) << error;

    auto owned = std::make_unique<ScriptedLine>();
    ScriptedLine& wire = *owned;
    const std::string claim = "ATKINSON MARY 19580304 99213 CLAIM-TEXT";
    {
        TraceLine line(std::move(owned), 2);
        line.settings(1 * NANOS_PER_MS, LineSettings{48, 0x1E});
        send_text(line, 2 * NANOS_PER_MS, "Z\r");
        line.control(3 * NANOS_PER_MS, true, false);
        send_text(line, 4 * NANOS_PER_MS, "ATDT5551");
        line.control(4500 * NANOS_PER_US, true, true);   // a signal while the command still leaves
        send_text(line, 4600 * NANOS_PER_US, "234\r");
        // No DCD yet: the first look at the signals must report all three, including "DCD off",
        // while the second, at 6.5 ms, reports only the one that changed.
        wire.msr = MSR_DSR | MSR_CTS;
        line.modem_status(5 * NANOS_PER_MS);
        wire.msr = MSR_DSR | MSR_CTS | MSR_DCD;
        line.modem_status(6500 * NANOS_PER_US);
        send_text(line, 7 * NANOS_PER_MS, "\r");

        const std::string frame = frame_of(claim, 0x41);
        send_text(line, 8 * NANOS_PER_MS, frame);
        // 21 is ASCII NAK. The trace must tie it to the frame just sent, and number the same bytes
        // sent again as frame 2.
        wire.incoming = 21;
        wire.incoming_at = 9 * NANOS_PER_MS;
        uint8_t byte;
        Nanos at;
        ASSERT_TRUE(line.receive(9 * NANOS_PER_MS, &byte, &at));
        send_text(line, 10 * NANOS_PER_MS, frame);      // the resend, answered ACK
        wire.incoming = 6;
        wire.incoming_at = 11 * NANOS_PER_MS;
        ASSERT_TRUE(line.receive(11 * NANOS_PER_MS, &byte, &at));
        send_text(line, 12 * NANOS_PER_MS, claim.substr(0, 10));   // a cut-off piece: counted
        // No break was on, yet the call is still traced. It also ends the ten-byte run before it,
        // which therefore has to appear above "break off" at the same 12 ms.
        line.line_break(12 * NANOS_PER_MS, false);
        line.transmit(13 * NANOS_PER_MS, 4);
        line.control(1013 * NANOS_PER_MS, false, true);
        send_text(line, 1014 * NANOS_PER_MS, "+++");
        line.line_break(1015 * NANOS_PER_MS, true);
        line.line_break(1016 * NANOS_PER_MS, false);
        // In order: "Z\r" is 2, the dial command 8 + 4 = 12, the lone CR 1, two frames of 112 make
        // 224, the cut piece and EOT 10 + 1 = 11, and "+++" 3.
        EXPECT_EQ(wire.sent, 2 + 12 + 1 + 224 + 11 + 3) << "every byte passes through";
    }

    const std::string text = file.text();
    const char* expected[] = {
        "       1.000 ms  COM2  found DTR off, RTS on\n",
        "       1.000 ms  COM2  settings 2400 baud 7E2\n",
        "       2.000 ms  COM2  out \"Z\\r\"\n",
        "       3.000 ms  COM2  DTR on\n",
        "       3.000 ms  COM2  RTS off\n",
        "       4.500 ms  COM2  RTS on\n",
        "       4.600 ms  COM2  out \"ATDT5551234\\r\"\n",   // when it had gone: lines in time order
        "       5.000 ms  COM2  CTS on, DSR on, DCD off\n",
        "       6.500 ms  COM2  DCD on\n",
        "       7.000 ms  COM2  out CR\n",
        "       8.000 ms  COM2  out frame 1: 112 bytes, LRC 65\n",
        "       9.000 ms  COM2  in NAK (answer to frame 1)\n",
        "      10.000 ms  COM2  out frame 2: 112 bytes, LRC 65\n",
        "      11.000 ms  COM2  in ACK (answer to frame 2)\n",
        "      12.000 ms  COM2  out 10 bytes\n",
        "      12.000 ms  COM2  break off\n",
        "      13.000 ms  COM2  out EOT\n",
        "    1013.000 ms  COM2  DTR off\n",
        "    1014.000 ms  COM2  out \"+++\"\n",
        "    1015.000 ms  COM2  break on\n",
        "    1016.000 ms  COM2  break off\n",
    };
    std::string want;
    for (const char* line : expected) want += line;
    // Comparing the whole text also catches extra lines and wrong order, which searching for
    // single lines would miss.
    EXPECT_EQ(text, want);
    EXPECT_EQ(text.find("ATKINSON"), std::string::npos);
    EXPECT_EQ(text.find("MARY"), std::string::npos);
}

TEST(Trace, ModemCommandsOnlyAsText) {
    // What a run must look like to be written out; all else is a count.
    struct Case { const char* bytes; const char* shown; };
    const Case cases[] = {
        {"ATE0Q1X0S7=25\r", "out \"ATE0Q1X0S7=25\\r\""},
        {"ATH0\r", "out \"ATH0\\r\""},
        {"ATKINS, JO\r", "out 11 bytes"},                 // no command holds a space or lower case
        {"AT Mary\r", "out 8 bytes"},
        {"SMITH\r", "out 6 bytes"},
        {"ATDT5551234 AND A LONG TAIL OF WORDS ADDED HERE\r", "out 48 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The default msr of 0 keeps the carrier down, so these runs are judged as they would be
        // before a call is up.
        const std::string text = traced({{0, c.bytes}});
        // The port name in front and the newline behind make this match a complete entry, so a
        // count followed by some of the text would fail.
        EXPECT_NE(text.find(std::string("COM1  ") + c.shown + "\n"), std::string::npos) << text;
    }
}

// Once the call is up, a frame that leaves in pieces (a stopped program, a slow line) is still
// one frame, its claim never shown as a command, and the frames after it keep their numbers.
TEST(Trace, AFrameSplitByAStallStaysOneFrame) {
    const std::string claim = frame_of("ATWOOD,MARGARET,19400101,99213", 66);
    const Nanos ms = NANOS_PER_MS;
    // The expected text leaves out the two opening lines, which are the same for all cases and are
    // added in the loop.
    struct Case {
        const char* what;
        std::vector<std::pair<Nanos, std::string>> parts;
        const char* expected;
        Nanos carrier_lost;
    };
    // A split frame is stamped with the time of its last piece: 20 bytes at 10 ms and 92 at 1010
    // ms give one line at 1010 ms. If the carrier drops first, the piece is only counted, at its
    // own time of 10 ms, above the "DCD off" of 20 ms. An LRC of 13 has the same value as CR, so
    // ending a frame at the first CR would cut it after 111 bytes.
    const Case cases[] = {
        {"a stall of a second after 20 bytes",
         {{10 * ms, claim.substr(0, 20)}, {1010 * ms, claim.substr(20)}, {2000 * ms, claim}},
         "    1010.000 ms  COM1  out frame 1: 112 bytes, LRC 66\n"
         "    2000.000 ms  COM1  out frame 2: 112 bytes, LRC 66\n", NEVER},
        {"a cut after the CR-free text that looks like a command",
         {{10 * ms, "ATWOOD,MARGARET"}, {500 * ms, claim.substr(15)}},
         "     500.000 ms  COM1  out frame 1: 112 bytes, LRC 66\n", NEVER},
        {"the call lost in the middle of a frame",
         {{10 * ms, "ATWOOD,MARGARET"}},
         "      10.000 ms  COM1  out 15 bytes\n"
         "      20.000 ms  COM1  DCD off\n", 20 * ms},
        {"an LRC of 13 is no end of the frame",
         {{10 * ms, "\r"}, {20 * ms, frame_of("ATWOOD", 13)}},
         "      10.000 ms  COM1  out CR\n"
         "      20.000 ms  COM1  out frame 1: 112 bytes, LRC 13\n", NEVER},
        {"the escape and the hang-up after the frames",
         {{10 * ms, claim}, {20 * ms, "\x04"}, {1500 * ms, "+++"}, {3000 * ms, "ATH0\r"}},
         "      10.000 ms  COM1  out frame 1: 112 bytes, LRC 66\n"
         "      20.000 ms  COM1  out EOT\n"
         "    1500.000 ms  COM1  out \"+++\"\n"
         "    3000.000 ms  COM1  out \"ATH0\\r\"\n", NEVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // DCD is up from the start, which is what makes a run beginning with AT part of a frame
        // here instead of a command.
        const std::string text = traced(c.parts, MSR_DCD | MSR_DSR | MSR_CTS, c.carrier_lost);
        const std::string first = "       0.000 ms  COM1  found DTR off, RTS on\n"
                                  "       0.000 ms  COM1  CTS on, DSR on, DCD on\n";
        EXPECT_EQ(text, first + c.expected);
        EXPECT_EQ(text.find("MARGARET"), std::string::npos);
    }
}

// A flood the port could not hold: the drops are counted in the trace, a line a second at most
// however long it lasts, and the total when the port closes.
TEST(Trace, DroppedBytesCountedAtMostOnceASecond) {
    // Keeps a running total, as bytes_dropped reports it, not the number lost since the last call.
    // It sets no signals of its own, hence "RTS off" in the opening line.
    struct FloodedLine : NullLine {
        uint64_t dropped = 0;
        uint64_t bytes_dropped() const override { return dropped; }
    };
    TraceFile file;
    std::string error;
    ASSERT_TRUE(trace_open(file.path, &error)) << error;
    auto owned = std::make_unique<FloodedLine>();
    FloodedLine& wire = *owned;
    {
        TraceLine line(std::move(owned), 1);
        uint8_t byte;
        Nanos at;
        // Even the opening "found" line is held back until there is something to tell, so the
        // expected trace starts at 100 ms and not at 0.
        line.receive(0, &byte, &at);   // nothing dropped yet: nothing said
        // There are 25 looks, each 1000 bytes further on. The first reports at once, then one a
        // second: 1000 at 100 ms, 11000 at 1100 ms and 21000 at 2100 ms.
        for (int ms = 100; ms <= 2500; ms += 100) {
            wire.dropped += 1000;
            line.receive(ms * NANOS_PER_MS, &byte, &at);
        }
        // Seen by no receive call, so only the closing total can include it: 25 * 1000 + 7 =
        // 25007, stamped 2500 ms, the last time the line was given.
        wire.dropped += 7;   // after the last look
    }
    EXPECT_EQ(file.text(),
              "     100.000 ms  COM1  found DTR off, RTS off\n"
              "     100.000 ms  COM1  in: 1000 bytes dropped in all, more than the port could hold\n"
              "    1100.000 ms  COM1  in: 11000 bytes dropped in all, more than the port could hold\n"
              "    2100.000 ms  COM1  in: 21000 bytes dropped in all, more than the port could hold\n"
              "    2500.000 ms  COM1  in: 25007 bytes dropped in all, more than the port could hold\n");
}

// Whatever order the line's calls come in, no line is stamped before the one above it.
TEST(Trace, LinesInTimeOrder) {
    TraceFile file;
    std::string error;
    ASSERT_TRUE(trace_open(file.path, &error)) << error;
    auto owned = std::make_unique<ScriptedLine>();
    ScriptedLine& wire = *owned;
    {
        TraceLine line(std::move(owned), 1);
        send_text(line, 1 * NANOS_PER_MS, "ATZ");
        wire.incoming = 'O';
        wire.incoming_at = 300 * NANOS_PER_MS;   // after the run has gone quiet
        uint8_t byte;
        Nanos at;
        ASSERT_TRUE(line.receive(300 * NANOS_PER_MS, &byte, &at));
        send_text(line, 400 * NANOS_PER_MS, "\r");
        wire.incoming = 6;
        // The arrival time is 1 ms before the CR's 400 ms; written as it is, it would put this
        // line's stamp below the one above it.
        wire.incoming_at = 399 * NANOS_PER_MS;   // read after the CR went, though it came before
        ASSERT_TRUE(line.receive(401 * NANOS_PER_MS, &byte, &at));
        line.control(402 * NANOS_PER_MS, true, true);
    }
    std::istringstream lines(file.text());
    std::string text;
    double last = -1;
    int count = 0;
    while (std::getline(lines, text)) {
        // stod skips the leading blanks and stops at " ms", so the stamp is read without parsing
        // the rest of the line.
        double ms = std::stod(text);
        EXPECT_GE(ms, last) << text;
        last = ms;
        ++count;
    }
    // Without the count, an empty or shortened trace would pass, since the loop would have little
    // or nothing to compare.
    EXPECT_EQ(count, 6);
}

TEST(Trace, APortNeverTouchedLeavesNothing) {
    TraceFile file;
    std::string error;
    ASSERT_TRUE(trace_open(file.path, &error));
    {
        TraceLine unused(std::make_unique<ScriptedLine>(), 3);
        // Asking for the next event does not count as touching the port, so not even the opening
        // state may be written.
        unused.next_event(0);
    }
    EXPECT_EQ(file.text(), "");
}

// The calls the trace has nothing to say about still reach the line: a simulated carrier learns
// from byte_read what the program took, a tty reads only when told poll() found bytes.
TEST(Trace, PassesOnWhatItDoesNotShow) {
    // The answers differ from one another and from an idle line's -1 or 0, so a call left
    // unforwarded or sent to the wrong method shows up.
    struct Listening : ScriptedLine {
        int reads = 0, readable = 0;
        void byte_read(Nanos, uint8_t, Nanos) override { ++reads; }
        void descriptor_readable() override { ++readable; }
        int poll_descriptor() override { return 7; }
        int modem_change_descriptor() override { return 8; }
        bool polls_modem_lines() override { return true; }
        bool descriptor_only_bytes() override { return true; }
        uint64_t bytes_dropped() const override { return 9; }
    };
    auto inner = std::make_unique<Listening>();
    // Taken before the move, to read the counters later; the object lives as long as the TraceLine
    // that owns it. No trace is opened in this test, so passing calls on must not depend on one.
    Listening* line = inner.get();
    TraceLine traced(std::move(inner), 1);
    traced.byte_read(1, 'A', 0);
    traced.descriptor_readable();
    EXPECT_EQ(line->reads, 1);
    EXPECT_EQ(line->readable, 1);
    EXPECT_EQ(traced.poll_descriptor(), 7);
    EXPECT_EQ(traced.modem_change_descriptor(), 8);
    EXPECT_TRUE(traced.polls_modem_lines());
    EXPECT_TRUE(traced.descriptor_only_bytes());
    EXPECT_EQ(traced.bytes_dropped(), 9u);
}

TEST(Trace, ItsFileIsCreatedSafely) {
    std::string error;
    EXPECT_FALSE(trace_open("/zantcomm-no-such-dir/trace.txt", &error));
    EXPECT_FALSE(error.empty());

    TraceFile kept;   // mode 0644, left by someone: emptied, its mode not ours to change
    ASSERT_TRUE(trace_open(kept.path, &error)) << error;
    // Written out, this is "       0.000 ms  COM1  a line" and a newline: 12 + 5 + 6 + 6 + 1 = 30
    // bytes, the size checked after the symbolic link is refused. Had the link been followed, the
    // file would have been emptied.
    trace_event(0, 1, "a line");
    trace_close();
    struct stat st{};
    ASSERT_EQ(stat(kept.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string link = kept.path + ".link", fresh = kept.path + ".new";
    ASSERT_EQ(symlink(kept.path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(trace_open(link, &error)) << "a symbolic link is never followed";
    ASSERT_EQ(stat(kept.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 30) << "its target untouched";
    // This path does not exist yet, so here the program chooses the mode itself, unlike the file
    // above that kept its 0644.
    ASSERT_TRUE(trace_open(fresh, &error)) << error;
    trace_close();
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a trace the program creates is its user's alone";
    unlink(link.c_str());
    unlink(fresh.c_str());
}

// A trace that cannot be written (a full disk, a size limit) stops there, and the run says so
// once, after the terminal is back.
TEST(Trace, AFailedWriteIsSaidOnce) {
    TraceFile file;
    std::string error;
    ASSERT_TRUE(trace_open(file.path, &error));
    notes_text();
    struct rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. An event line
    // takes 31 bytes, so two fit in 64 and the third crosses the limit.
    small.rlim_cur = 64;
    // By default SIGXFSZ would end the test program; ignored, the write fails with an error that
    // the trace can report.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 10; ++i) trace_eventf(i * NANOS_PER_MS, 1, "event %d", i);
    // The limit and the signal handling belong to the whole process, so both are put back before
    // anything else writes a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    trace_close();
    const std::string notes = notes_text();
    EXPECT_NE(notes.find("a write failed"), std::string::npos) << notes;
    // The first and last places found are the same only if the words occur once, although several
    // events followed the failed write.
    EXPECT_EQ(notes.find("a write failed"), notes.rfind("a write failed")) << "once";
}
}  // namespace
