// tests/linux/trace_test.cpp — the trace file: what it says, and what it never holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/i8250.h"
#include "platform/linux/trace.h"

namespace {
// A line with bytes and signals to give, that takes everything.
struct ScriptedLine : NullLine {
    uint8_t msr = 0;
    // -1 means that nothing is waiting. The field is wider than a byte so that all values from 0
    // to 255 remain usable as data.
    int incoming = -1;
    Nanos incoming_at = 0;
    int sent = 0;
    void transmit(Nanos, uint8_t) override { ++sent; }
    bool receive(Nanos, uint8_t* byte, Nanos* arrived) override {
        if (incoming < 0) return false;
        *byte = static_cast<uint8_t>(incoming);
        *arrived = incoming_at;
        // The byte is handed over once. A second call finds -1 and returns false until the test
        // sets `incoming` again.
        incoming = -1;
        return true;
    }
    uint8_t modem_status(Nanos) override { return msr; }
    // RTS is up and DTR down before the program touches the port, which is where the trace's
    // "found DTR off, RTS on" comes from.
    uint8_t initial_mcr() override { return MCR_RTS; }
};

struct TraceFile {
    std::string path;
    TraceFile() {
        char name[] = "/tmp/zantcomm-trace-XXXXXX";
        int fd = mkstemp(name);
        // mkstemp leaves the file open, but only its name is wanted, as trace_open opens the path
        // itself.
        close(fd);
        // mkstemp makes the file 0600, so without this wider mode the permission check below would
        // pass even if trace_open left the mode alone.
        chmod(name, 0644);   // as a file someone left there
        path = name;
    }
    ~TraceFile() { unlink(path.c_str()); }
    // Call this after the trace's FILE is closed, since text still in its buffer is not yet in the
    // file.
    std::string text() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

void send_text(Line& line, Nanos at, const std::string& text) {
    for (char c : text) line.transmit(at, static_cast<uint8_t>(c));
}

TEST(Trace, ShowsTheDialogueAndFramesButNeverClaimText) {
    TraceFile file;
    std::string error;
    FILE* out = trace_open(file.path, &error);
    ASSERT_NE(out, nullptr) << error;
    struct stat st{};
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "even a file that was there before";

    auto owned = std::make_unique<ScriptedLine>();
    // The TraceLine takes ownership of the scripted line, so this reference is the test's only way
    // to set signals and bytes. It is valid only while `line` lives, hence the inner block, which
    // also ends before `out` is closed.
    ScriptedLine& wire = *owned;
    const std::string claim = "ATKINSON MARY 19580304 99213 CLAIM-TEXT";
    {
        TraceLine line(std::move(owned), 2, out);
        // Divisor 48 gives 115200 / 48 = 2400 baud. 0x1E is 7 data bits, two stop bits, parity on
        // and even, shown as 7E2.
        line.settings(1 * NANOS_PER_MS, LineSettings{48, 0x1E});
        send_text(line, 2 * NANOS_PER_MS, "Z\r");
        line.control(3 * NANOS_PER_MS, true, false);
        send_text(line, 4 * NANOS_PER_MS, "ATDT5551");
        // This splits the dial command in two. The command keeps the time of its first byte, 4.000
        // ms, but is written once its CR arrives, so in the file it follows the RTS line of 4.500
        // ms.
        line.control(4500 * NANOS_PER_US, true, true);   // a signal while the command still leaves
        send_text(line, 4600 * NANOS_PER_US, "234\r");
        wire.msr = MSR_DSR | MSR_CTS;
        line.modem_status(5 * NANOS_PER_MS);
        wire.msr = MSR_DSR | MSR_CTS | MSR_DCD;
        // Only DCD differs from the previous reading, so only DCD is reported. The first reading
        // lists all three signals.
        line.modem_status(6500 * NANOS_PER_US);
        send_text(line, 7 * NANOS_PER_MS, "\r");

        std::string frame = claim;
        // The frame is 110 characters of padded text, the byte 0x41 and a CR, 112 in all; 0x41 is
        // what the trace shows as the LRC. The text itself starts with "AT", so that prefix must
        // not be enough to have it printed as a modem command.
        frame.resize(110, ' ');
        frame += char(0x41);
        frame += '\r';
        send_text(line, 8 * NANOS_PER_MS, frame);
        // 21 is NAK and the 6 further down is ACK. Each is reported as the answer to the frame
        // sent just before it.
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
        line.line_break(12 * NANOS_PER_MS, false);
        line.transmit(13 * NANOS_PER_MS, 4);
        // RTS was already on, so this call adds only a "DTR off" line.
        line.control(1013 * NANOS_PER_MS, false, true);
        send_text(line, 1014 * NANOS_PER_MS, "+++");
        line.line_break(1015 * NANOS_PER_MS, true);
        line.line_break(1016 * NANOS_PER_MS, false);
        // In order: "Z\r", the dial command in its two parts (8 + 4), the lone CR, two frames of
        // 112, the ten-byte piece with the EOT, and "+++".
        EXPECT_EQ(wire.sent, 2 + 12 + 1 + 224 + 11 + 3) << "every byte passes through";
    }
    std::fclose(out);

    const std::string text = file.text();
    const char* expected[] = {
        "       1.000 ms  COM2  found DTR off, RTS on\n",
        "       1.000 ms  COM2  settings 2400 baud 7E2\n",
        "       2.000 ms  COM2  out \"Z\\r\"\n",
        "       3.000 ms  COM2  DTR on\n",
        "       3.000 ms  COM2  RTS off\n",
        "       4.500 ms  COM2  RTS on\n",
        "       4.000 ms  COM2  out \"ATDT5551234\\r\"\n",
        "       5.000 ms  COM2  CTS on, DSR on, DCD off\n",
        "       6.500 ms  COM2  DCD on\n",
        "       7.000 ms  COM2  out CR\n",
        "       8.000 ms  COM2  out frame 1: 112 bytes, LRC 0x41\n",
        "       9.000 ms  COM2  in NAK (answer to frame 1)\n",
        "      10.000 ms  COM2  out frame 2: 112 bytes, LRC 0x41\n",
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
    EXPECT_EQ(text, want);
    // The comparison above covers this too, but these checks state the rule by itself and keep
    // holding if the expected lines are ever edited.
    EXPECT_EQ(text.find("ATKINSON"), std::string::npos);
    EXPECT_EQ(text.find("MARY"), std::string::npos);
}

TEST(Trace, ModemCommandsOnlyAsText) {
    // What a run must look like to be written out; all else is a count.
    struct Case { const char* bytes; const char* shown; };
    // The first two rows are shown with their CR written as \r. The others give only a count that
    // includes the CR: "SMITH\r" is 6 bytes.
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
        TraceFile file;
        std::string error;
        FILE* out = trace_open(file.path, &error);
        {
            TraceLine line(std::make_unique<ScriptedLine>(), 1, out);
            send_text(line, 0, c.bytes);
        }
        std::fclose(out);
        // The file also holds other lines, such as the signals found at the start, so the wanted
        // one is searched for. The newline at its end makes sure nothing follows the shown text.
        EXPECT_NE(file.text().find(std::string("COM1  ") + c.shown + "\n"), std::string::npos) << file.text();
    }
}

TEST(Trace, APortNeverTouchedLeavesNothing) {
    TraceFile file;
    std::string error;
    FILE* out = trace_open(file.path, &error);
    {
        TraceLine unused(std::make_unique<ScriptedLine>(), 3, out);
        // Asking for the next event does not count as use, so not even the line about the signals
        // found may be written.
        unused.next_event(0);
    }
    std::fclose(out);
    EXPECT_EQ(file.text(), "");
}

TEST(Trace, RefusesAPathItCannotWrite) {
    std::string error;
    // The directory does not exist, so the open fails. The caller gets a null pointer and a reason
    // in `error`.
    EXPECT_EQ(trace_open("/zantcomm-no-such-dir/trace.txt", &error), nullptr);
    EXPECT_FALSE(error.empty());
}
}  // namespace
