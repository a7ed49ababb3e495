// tests/protocol/transfer_test.cpp — whole runs of the transfer against the simulated carrier's
// host: a table of scenarios, the operator's abort at each place it can be found, the timing on
// the wire, and a property over random host scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/transfer_fixture.h"

namespace {
// The tests script the host's replies, build a TransferRun on a claims file, queue the keys its
// prompts will take and run it. The result is then read from several sides: the screens saved at
// key waits, the frames the host got, the wire log, the tones and the transmission flags. Keys and
// screen hooks have to be in place before run(). Where a key must land at a certain moment on the
// wire, a first run without it supplies the time, which carries over because time is simulated.
constexpr Nanos MS = NANOS_PER_MS;
constexpr Nanos SECOND = NANOS_PER_SECOND;
constexpr uint8_t ESC = 27;
// 110 characters of data, the LRC and a CR.
constexpr size_t FRAME = 112;

// Goes through frame_data() and does not use the raw lines, so the result can be compared with the
// data part of the frames; claims_line() is counted from 1.
std::vector<std::string> lines_of(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back(frame_data(claims_line(i)));
    return lines;
}

// Leaves off the LRC and the CR, so that whole frames compare with lines_of().
std::vector<std::string> data_of(const std::vector<std::string>& frames) {
    std::vector<std::string> data;
    for (const std::string& f : frames) data.push_back(f.substr(0, 110));
    return data;
}

// One entry per sending: times(10, nak) answers ten sendings of the same record.
std::vector<HostReply> times(int n, const HostReply& reply) { return std::vector<HostReply>(n, reply); }

// a is taken by value, so the caller's list stays as it was and calls can be nested.
std::vector<HostReply> then(std::vector<HostReply> a, const std::vector<HostReply>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Line 1 as it stood at each wait for a key.
std::vector<int> prompts(const TransferRun& r) {
    std::vector<int> shown;
    for (const VideoMemory& screen : r.rig.machine.screens_at_key_wait)
        for (int n = 0; n < STATUS_MESSAGES; ++n)
            if (status_line(screen, 1) == StatusMessage[n]) shown.push_back(n);
    return shown;
}

// One key is needed per prompt. Keys are taken in queue order, so an ESC has to go in ahead of
// these.
void add_keys(TransferRun& r, size_t n) {
    for (size_t i = 0; i < n; ++i) r.rig.machine.key('k');
}

// The wire times of the program's bytes after the lone CR.
std::vector<Nanos> transfer_bytes(const TransferRun& r) {
    std::vector<Nanos> at;
    // The CR that ends the dial command goes out before DCD rises and is passed over; the first
    // one after it is the lone CR. started stays set from then on, so the CRs that end frames
    // count as transfer bytes.
    bool carrier = false, started = false;
    for (const WireEvent& e : r.rig.modem.wire()) {
        if (e.what == Wire::dcd && e.on) carrier = true;
        if (e.what != Wire::to_modem || !carrier) continue;
        // Stored before started is updated, which keeps the lone CR itself out of the list.
        if (started) at.push_back(e.at);
        started = started || e.byte == '\r';
    }
    return at;
}

// Frames are numbered from 0 in the order sent, resends included: frame 0 ends at index 111, frame
// 1 at index 223. at() throws if the frame was not sent in full.
Nanos frame_end(const TransferRun& r, size_t n) { return transfer_bytes(r).at((n + 1) * FRAME - 1); }

// byte matters for to_pc alone, and for dcd a rise is wanted, so a drop is passed over. NEVER
// means there was no such event.
Nanos first_event(const TransferRun& r, Wire what, uint8_t byte = 0) {
    for (const WireEvent& e : r.rig.modem.wire())
        if (e.what == what && (what != Wire::to_pc || e.byte == byte) && (what != Wire::dcd || e.on)) return e.at;
    return NEVER;
}

bool hung_up_after_frames(const TransferRun& r) {
    std::string out = bytes_out(r.rig.modem);
    // The search starts at the dial command, so an earlier CR does not count. If none is found, cr
    // is npos, the size test below fails and back() is not called on an empty string.
    size_t cr = out.find('\r', out.find("ATDT"));
    return out.size() > cr && out.back() == '\x04';
}

struct Row {
    const char* name;
    int lines;
    // The outer list goes by record, the inner one by sending of that record. Once the inner list
    // is used up, or where a record has none, the host acknowledges: ten NAKs listed make the
    // eleventh sending succeed.
    std::vector<std::vector<HostReply>> records;
    bool transferred;
    std::vector<int> prompts;
    const char* ack;
    const char* nak;
    // Frames over the whole run, resends included.
    int sendings;
    int alarms;
    int beeps;
};

// The rows pin down the limits. NAKs and invalid answers are counted apart, ten allowed of each:
// ten of both still end in success at the 21st sending, while an eleventh of one kind fails. The
// NAK field leaves invalid answers out, and each of those gives a beep. 0xFF counts as no answer,
// so it ends the run without a resend. The drain stops after five bytes: in the last row 'f' is
// the sixth, becomes the answer, and is invalid.
TEST(Transfer, Scenarios) {
    const HostReply nak = host_answer(HOST_NAK);
    const HostReply invalid = host_answer('?');
    const Row rows[] = {
        {"a one-line file", 1, {}, true, {MSG_FILE_TRANSFERRED}, "00001", "000", 1, 0, 0},
        {"several lines", 3, {}, true, {MSG_FILE_TRANSFERRED}, "00003", "000", 3, 0, 0},
        {"ten NAKs then ACK", 1, {times(10, nak)}, true, {MSG_FILE_TRANSFERRED}, "00001", "010", 11, 0, 0},
        {"an eleventh NAK", 1, {times(11, nak)}, false, {MSG_TRANSMISSION_ERROR}, "00000", "011", 11, 1, 0},
        {"ten NAKs and ten invalid answers then ACK", 1,
         {then(then(times(5, nak), times(10, invalid)), times(5, nak))}, true, {MSG_FILE_TRANSFERRED}, "00001", "010",
         21, 0, 10},
        {"an eleventh invalid answer", 1, {times(11, invalid)}, false, {MSG_TRANSMISSION_ERROR}, "00000", "000", 11, 1,
         11},
        {"an invalid answer 0", 1, {{host_answer(0)}}, true, {MSG_FILE_TRANSFERRED}, "00001", "000", 2, 0, 1},
        {"an invalid answer, a letter", 1, {{host_answer('Q')}}, true, {MSG_FILE_TRANSFERRED}, "00001", "000", 2, 0, 1},
        {"no answer to a first sending", 1, {{host_silence()}}, false, {MSG_NO_RESPONSE}, "00000", "000", 1, 1, 0},
        {"no answer to a resend", 1, {{nak, host_silence()}}, false, {MSG_NO_RESPONSE}, "00000", "001", 2, 1, 0},
        {"an answer 0xFF", 1, {{host_answer(0xFF)}}, false, {MSG_NO_RESPONSE}, "00000", "000", 1, 1, 0},
        {"an ACK inside the drain", 1, {{host_answer(HOST_ACK, 10 * MS)}}, false, {MSG_NO_RESPONSE}, "00000", "000", 1,
         1, 0},
        {"an ACK inside the drain, a NAK after it", 1,
         {{host_reply({{10 * MS, HOST_ACK}, {300 * MS, HOST_NAK}})}}, true, {MSG_FILE_TRANSFERRED}, "00001", "001", 2,
         0, 0},
        {"stray bytes before the answer", 2, {{host_reply({{5 * MS, 'x'}, {20 * MS, 'y'}, {250 * MS, HOST_ACK}})}},
         true, {MSG_FILE_TRANSFERRED}, "00002", "000", 2, 0, 0},
        {"a failure after an acknowledged record", 2, {{}, {host_silence()}}, false, {MSG_NO_RESPONSE}, "00001", "000",
         2, 1, 0},
        {"five stray bytes close together, then the ACK: the drain takes five", 1,
         {{host_reply({{5 * MS, 'a'}, {15 * MS, 'b'}, {25 * MS, 'c'}, {35 * MS, 'd'}, {45 * MS, 'e'}, {55 * MS, HOST_ACK}})}},
         true, {MSG_FILE_TRANSFERRED}, "00001", "000", 1, 0, 0},
        {"six stray bytes close together: the sixth is the answer", 1,
         {{host_reply({{5 * MS, 'a'}, {15 * MS, 'b'}, {25 * MS, 'c'}, {35 * MS, 'd'}, {45 * MS, 'e'}, {55 * MS, 'f'}})}},
         true, {MSG_FILE_TRANSFERRED}, "00001", "000", 2, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostScript script;
        script.records = row.records;
        TransferRun r(claims_file(row.lines), script);
        add_keys(r, row.prompts.size());
        // The status is 1 for the failing rows too; the transferred flag is what tells the
        // outcomes apart.
        EXPECT_EQ(r.run(), 1);

        EXPECT_EQ(transmission.transferred_flag, row.transferred ? 1 : 0);
        EXPECT_EQ(prompts(r), row.prompts);
        ASSERT_FALSE(r.rig.machine.screens_at_key_wait.empty());
        const VideoMemory& last = r.rig.machine.screens_at_key_wait.back();
        EXPECT_EQ(status_line(last, 2), StatusMessage[MSG_PRESS_ANY_KEY]);
        EXPECT_EQ(ack_field(last), row.ack);
        EXPECT_EQ(nak_field(last), row.nak);
        EXPECT_EQ(static_cast<int>(r.host.frames().size()), row.sendings);
        EXPECT_EQ(r.host.bad_frames(), 0);
        EXPECT_EQ(alarms_sounded(r.rig.machine), row.alarms);
        EXPECT_EQ(beeps_sounded(r.rig.machine), row.beeps);
        EXPECT_TRUE(hung_up_after_frames(r)) << "the hang-up follows the transfer";
        char lrc[8];
        // The cast keeps a byte above 127 from printing as a negative number where char is signed:
        // 0xC8 must read 200.
        std::snprintf(lrc, sizeof lrc, "%03d", static_cast<uint8_t>(r.host.frames().back()[110]));
        EXPECT_EQ(lrc_field(last), lrc) << "the LRC of the last frame sent";
        EXPECT_EQ(marker_column(last), " \xAF") << "the marker at Wait";
        if (row.beeps > 0) {
            EXPECT_NE(std::find(r.status.line1.begin(), r.status.line1.end(), MSG_INVALID_RESPONSE), r.status.line1.end());
        }
        if (row.transferred) {
            // Two separate witnesses: the frames behind the program's own count, and the frames
            // whose ACK it read from RBR. A lost, doubled or swapped line would show in either.
            EXPECT_EQ(data_of(r.counted), lines_of(row.lines)) << "the program counted each line once, in order";
            EXPECT_EQ(taken_by_reads(r), lines_of(row.lines)) << "and so do the ACKs it read";
        }
    }
}

// What the program read from RBR: the ACK inside the drain, discarded; the NAK after it, the
// answer; the resend's ACK, counted.
TEST(Transfer, AnAckReadInsideTheDrainIsNotTaken) {
    HostScript script;
    script.records = {{host_reply({{10 * MS, HOST_ACK}, {300 * MS, HOST_NAK}})}};
    TransferRun r(claims_file(1), script);
    add_keys(r, 1);
    r.run();
    const std::vector<ProgramRead>& reads = r.rig.modem.reads();
    // The indexes below need three reads, so another number stops the test here.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].byte, HOST_ACK);
    EXPECT_EQ(reads[1].byte, HOST_NAK);
    EXPECT_EQ(reads[2].byte, HOST_ACK);
    Nanos first_end = frame_end(r, 0), resend_end = frame_end(r, 1);
    EXPECT_EQ(reads[0].arrived, first_end + 10 * MS);
    EXPECT_LT(reads[0].at, first_end + 10 * MS + MS) << "read as it came, by the drain";
    EXPECT_LT(reads[1].at, resend_end) << "the NAK was the answer: the resend followed";
    EXPECT_GE(r.counted_at, reads[2].at) << "the resend's ACK was counted";
    EXPECT_EQ(r.counts.back().nak, "001");

    ASSERT_EQ(r.host.acknowledged().size(), 1u);
    EXPECT_FALSE(r.host.acknowledged()[0].taken);
    // Records and sendings are counted from 0: this is the first sending, and the 1 below is the
    // resend.
    EXPECT_EQ(r.host.acknowledged()[0].sending, 0);
    ASSERT_NE(r.host.last_read_ack(), nullptr);
    EXPECT_EQ(r.host.last_read_ack()->record, 0) << "the resend is the same record's second sending";
    EXPECT_EQ(r.host.last_read_ack()->sending, 1);
    EXPECT_EQ(taken_by_reads(r), lines_of(1));
}

// Line 1 through a run with an invalid answer: message 10 again before each further record; the
// marker moves from one row to the other without ever standing on both.
TEST(Transfer, StatusLineAndMarkerThroughARun) {
    HostScript script;
    // This one reply goes to the first sending of record 1; its resend and record 2 are
    // acknowledged.
    script.records = {{host_answer('Q')}};
    TransferRun r(claims_file(2), script);
    bool both = false;
    // Checked at each call of the hook and remembered, because a clash of the two markers would be
    // gone again by the last screen.
    r.on_screen = [&both](TransferRun& run) { both = both || marker_column(run.rig.machine.video) == "\xAF\xAF"; };
    add_keys(r, 1);
    r.run();
    const std::vector<int> line1 = {MSG_BLANK,          MSG_DIALING,          MSG_CONNECTED,
                                    MSG_TRANSFER_IN_PROGRESS, MSG_INVALID_RESPONSE, MSG_TRANSFER_IN_PROGRESS,
                                    MSG_DISCONNECTING,  MSG_FILE_TRANSFERRED,  MSG_BLANK /* the blank screen put back */};
    EXPECT_EQ(r.status.line1, line1);
    EXPECT_FALSE(both) << "the marker's old place is cleared before it is drawn at the new";
}

// The errors that end a run say "Press any key" before the alarm starts.
TEST(Transfer, FailuresPromptBeforeTheAlarm) {
    struct Case { const char* name; ModemScenario modem; std::vector<HostReply> replies; int message; };
    ModemScenario unanswered;
    unanswered.answers = false;
    ModemScenario no_dsr;
    no_dsr.dsr = SignalRule::never;
    // The first two cases fail before a frame goes out, so they have no replies to script; the
    // other two fail on the host's answers.
    const Case cases[] = {
        {"the number does not answer", unanswered, {}, MSG_NO_RESPONSE},
        {"DSR never comes", no_dsr, {}, MSG_NO_RESPONSE},
        {"no answer to a frame", ModemScenario{}, {host_silence()}, MSG_NO_RESPONSE},
        {"eleven NAKs", ModemScenario{}, times(11, host_answer(HOST_NAK)), MSG_TRANSMISSION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostScript script;
        script.records = {c.replies};
        TransferRun r(claims_file(1), script, c.modem);
        // Set once, at the first screen that shows the prompt. Later screens still show it, and
        // taking their time would move the prompt past the start of the alarm.
        Nanos prompted = NEVER;
        r.on_screen = [&prompted](TransferRun& run) {
            if (prompted == NEVER && status_line(run.rig.machine.video, 2) == StatusMessage[MSG_PRESS_ANY_KEY])
                prompted = run.rig.machine.now();
        };
        add_keys(r, 1);
        r.run();
        EXPECT_EQ(prompts(r), std::vector<int>{c.message});
        ASSERT_FALSE(r.rig.machine.tones.empty());
        EXPECT_LE(prompted, r.rig.machine.tones.front().at);
    }
}

// The driver's drain after the connection takes up to ten stray bytes before the lone CR.
TEST(Transfer, TheDriverDrainsTenStrayBytesAfterTheConnection) {
    // "CONNECT 9600" has 12 characters, so two are left when the drain stops at ten; "RING" is
    // taken whole.
    const struct { const char* stray; size_t read_before_cr; } cases[] = {{"CONNECT 9600", 10}, {"RING", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stray);
        ModemScenario modem;
        modem.after_connect = c.stray;
        TransferRun r(claims_file(1), HostScript{}, modem);
        add_keys(r, 1);
        r.run();
        // The search begins at the rise of DCD, so as not to find the CR of the dial command.
        int cr = find_item(r.items, "\"\\r\"", find_item(r.items, "DCD+"));
        ASSERT_GE(cr, 0);
        size_t before = 0;
        for (const ProgramRead& read : r.rig.modem.reads()) before += read.at < r.items[cr].start ? 1 : 0;
        EXPECT_EQ(before, c.read_before_cr);
        // The two characters left over in the first case must not spoil the transfer.
        EXPECT_EQ(transmission.transferred_flag, 1);
    }
}

// An ESC found inside the drain after a frame is the operator's, and the drain goes on: the byte
// that came during the alarm is drained, and the answer still waited for.
TEST(Transfer, AnEscInsideTheDrainLetsTheDrainGoOn) {
    HostScript script;
    script.records = {{host_reply({{500 * MS, 'x'}, {3 * SECOND, HOST_ACK}})}};
    // The same script without the ESC, run to learn when the frame ends. The second run goes the
    // same way up to the ESC, so the time holds there too.
    TransferRun calibration(claims_file(1), script);
    add_keys(calibration, 1);
    calibration.run();

    TransferRun r(claims_file(1), script);
    // The drain lasts until 2 ticks are quiet, about 110 ms, so 20 ms after the frame is well
    // inside it.
    r.rig.machine.key(ESC, frame_end(calibration, 0) + 20 * MS);
    add_keys(r, 1);
    r.run();
    std::string read;
    for (const ProgramRead& b : r.rig.modem.reads()) read += static_cast<char>(b.byte);
    // Both bytes were read, so the drain and the answer wait did go on; the run still ends as the
    // operator's abort.
    EXPECT_EQ(read, std::string("x") + static_cast<char>(HOST_ACK));
    EXPECT_EQ(prompts(r), std::vector<int>{MSG_USER_DISCONNECT});
    EXPECT_EQ(transmission.abort_flag, 1);
}

// Each pair is the ACK field and the NAK field. An acknowledged record does not clear the NAK
// field: 003 stays through records 1 and 2, and the first NAK of record 3 sets it to 001.
TEST(Transfer, TheNakFieldShowsTheLastRecordThatDrewANak) {
    HostScript script;
    script.records = {times(3, host_answer(HOST_NAK)), {}, {host_answer(HOST_NAK)}};
    TransferRun r(claims_file(3), script);
    add_keys(r, 1);
    r.run();
    std::vector<Counts> expected = {{"00000", "000"}, {"00000", "001"}, {"00000", "002"}, {"00000", "003"},
                                    {"00001", "003"}, {"00002", "003"}, {"00002", "001"}, {"00003", "001"}};
    EXPECT_EQ(r.counts, expected);
}

// A first sending is given 270 ticks, 15 s at 18 ticks a second, and a resend 90, or 5 s, each
// after a drain of 2 ticks. Silence therefore shows as 272 ticks or 92 before the alarm. The -1
// marks the case with no wait to count, which is measured in milliseconds instead.
TEST(Transfer, AnswerWaitsOf270And90TicksAndA0xFFAtOnce) {
    struct Case { const char* name; std::vector<HostReply> replies; size_t failing_frame; int ticks; };
    const Case cases[] = {
        {"first sending", {host_silence()}, 0, 2 + 270},
        {"resend", {host_answer(HOST_NAK), host_silence()}, 1, 2 + 90},
        {"0xFF after 200 ms", {host_answer(0xFF)}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostScript script;
        script.records = {c.replies};
        TransferRun r(claims_file(1), script);
        add_keys(r, 1);
        r.run();
        // The wire log times a byte by its end, so one character time earlier is when the frame's
        // last byte began to go out; the ticks are counted from there.
        Nanos written = frame_end(r, c.failing_frame) - character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
        Nanos alarm = r.rig.machine.tones.at(0).at;
        if (c.ticks > 0) {
            EXPECT_EQ(ticks_between(r.rig.machine, written, alarm), c.ticks) << "the drain, then the answer wait";
        } else {
            // The answer comes 200 ms after the frame, which leaves the program 1 ms to notice it
            // and sound the alarm.
            EXPECT_LT(alarm - frame_end(r, c.failing_frame), 201 * MS) << "fails as the byte arrives";
        }
    }
}

// A pause of 2 gives 2 + 2 * 18 = 38 ticks before the CR, and a negative pause counts as none. The
// 72 ticks after the CR are the same whatever the pause.
TEST(Transfer, TheWireCarriesTheCrThen72TicksThenFramesBackToBack) {
    struct Case { const char* pause; int ticks_to_cr; };
    const Case cases[] = {{" 0", 2}, {" 2", 2 + 36}, {"-1", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("pause ") + c.pause);
        ConfigFields config;
        config.pause = c.pause;
        TransferRun r(claims_file(2), HostScript{}, ModemScenario{}, config);
        add_keys(r, 1);
        r.run();
        int dcd = find_item(r.items, "DCD+");
        ASSERT_GE(dcd, 0);
        // Takes the very next item after the carrier, so anything else sent in between fails the
        // check that follows.
        int cr = dcd + 1;
        ASSERT_EQ(r.items[cr].text, "\"\\r\"") << "one lone CR";
        EXPECT_EQ(ticks_between(r.rig.machine, r.items[dcd], r.items[cr]), c.ticks_to_cr)
            << "the driver's drain of 2 quiet ticks, then 18 ticks a second of the pause";
        EXPECT_EQ(ticks_between(r.rig.machine, r.items[cr], r.items[cr + 1]), 72);
        std::vector<Nanos> at = transfer_bytes(r);
        ASSERT_GE(at.size(), 2 * FRAME);
        const Nanos ct = character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
        // Gaps are checked inside each frame and not from one frame to the next, since the program
        // waits there for the answer.
        for (size_t frame = 0; frame < 2; ++frame)
            for (size_t i = 1; i < FRAME; ++i) ASSERT_EQ(at[frame * FRAME + i] - at[frame * FRAME + i - 1], ct) << i;
        EXPECT_EQ(r.host.acknowledged_data(), lines_of(2));
        // Two quotes, 112 bytes and one extra character for the escaped CR make 115.
        EXPECT_EQ(r.items[cr + 1].text.size(), 2 + FRAME + 1 /* the CR shown as \r */) << "the frame is one string";
    }
}

// The operator's ESC, at every place the program looks for it.
struct AbortCase {
    const char* name;
    int lines;
    std::vector<HostReply> replies;   // for the first record
    std::vector<int> prompts;
    int sendings;
    // Whether the CR that opens the transfer went out; an ESC during dialling ends the run before
    // it.
    bool lone_cr;
    const char* ack;
    const char* nak;
};

// Names the moment of the ESC; the switch in the test turns it into a key with a time or into a
// screen hook.
enum class EscAt { dialling, driver_drain, between_records, frame_going_out, after_nak, answer_wait, drain };

TEST(Transfer, EscAtEachPlaceTheProgramLooks) {
    struct Case { EscAt at; AbortCase c; };
    // An ESC that comes with a NAK wins over it, so that row expects a NAK field of 000. In a
    // drain the ESC does not end the wait for the answer: an ACK in time leaves one prompt and
    // stays uncounted, while silence adds a second prompt. An ESC in the driver's drain still lets
    // the lone CR and one frame out.
    const Case cases[] = {
        {EscAt::dialling, {"during dialling, the carrier then answering", 1, {}, {MSG_USER_DISCONNECT}, 0, false, "00000", "000"}},
        {EscAt::driver_drain, {"inside the driver's drain before the transfer", 1, {}, {MSG_USER_DISCONNECT}, 1, true, "00000", "000"}},
        {EscAt::between_records, {"between records", 2, {}, {MSG_USER_DISCONNECT}, 1, true, "00001", "000"}},
        {EscAt::frame_going_out, {"while a frame goes out", 1, {}, {MSG_USER_DISCONNECT}, 1, true, "00000", "000"}},
        {EscAt::after_nak, {"after a NAK", 1, {host_answer(HOST_NAK)}, {MSG_USER_DISCONNECT}, 1, true, "00000", "000"}},
        {EscAt::answer_wait, {"inside an answer wait", 1, {host_answer(HOST_ACK, 5 * SECOND)}, {MSG_USER_DISCONNECT}, 1, true, "00000", "000"}},
        {EscAt::drain, {"inside a drain, the answer in time", 1, {host_answer(HOST_ACK, 3 * SECOND)}, {MSG_USER_DISCONNECT}, 1, true, "00000", "000"}},
        {EscAt::drain, {"inside a drain, no answer in time", 1, {host_silence()}, {MSG_USER_DISCONNECT, MSG_NO_RESPONSE}, 1, true, "00000", "000"}},
    };
    for (const Case& k : cases) {
        const AbortCase& c = k.c;
        SCOPED_TRACE(c.name);
        HostScript script;
        script.records = {c.replies};
        // A first run without ESC gives the times the second run's key is placed by.
        TransferRun calibration(claims_file(c.lines), script);
        // A prompt more or less does not matter here, as this run is used for its wire times
        // alone.
        add_keys(calibration, 2);
        calibration.run();

        TransferRun r(claims_file(c.lines), script);
        SimMachine& m = r.rig.machine;
        // ESC goes into the queue ahead of the keys the prompts take; a key typed while the
        // program runs is pushed by the screen hook at the moment it watches for.
        static size_t keys_for_prompts;
        // typed_now captures nothing and reaches the count through this static, so it has to be
        // set anew for each case.
        keys_for_prompts = c.prompts.size();
        auto typed_now = [](TransferRun& run, Nanos after) {
            run.rig.machine.key(ESC, run.rig.machine.now() + after);
            add_keys(run, keys_for_prompts);
        };
        switch (k.at) {
        case EscAt::dialling: m.key(ESC, 10 * SECOND); break;
        // The driver's drain also waits for 2 quiet ticks, so 20 ms after the carrier falls inside
        // it.
        case EscAt::driver_drain: m.key(ESC, first_event(calibration, Wire::dcd) + 20 * MS); break;
        case EscAt::between_records:
            r.on_screen = [typed_now](TransferRun& run) {
                // The count can stand at 00001 over more than one screen; the empty queue is the
                // sign that the keys have not been pushed yet.
                if (!run.counts.empty() && run.counts.back().ack == "00001" && run.rig.machine.keys.empty()) typed_now(run, 0);
            };
            break;
        case EscAt::frame_going_out:
            r.on_screen = [typed_now](TransferRun& run) {
                // The marker in the first place means a frame is going out. A frame takes 112
                // character times, about 117 ms, so a key 5 ms from now lands inside it.
                if (marker_column(run.rig.machine.video) == "\xAF " && run.rig.machine.keys.empty()) typed_now(run, 5 * MS);
            };
            break;
        // Just behind the NAK, so that the ESC is waiting when the program goes on to deal with
        // that answer.
        case EscAt::after_nak: m.key(ESC, first_event(calibration, Wire::to_pc, HOST_NAK) + NANOS_PER_US); break;
        // One second is past the drain of 2 ticks and well before the ACK at 5 s.
        case EscAt::answer_wait: m.key(ESC, frame_end(calibration, 0) + SECOND); break;
        case EscAt::drain: m.key(ESC, frame_end(calibration, 0) + 20 * MS); break;
        }
        // The hooks queue these keys themselves, behind the ESC. Queued here, they would stand
        // ahead of it and the hooks would never find the queue empty in time.
        if (!r.on_screen) add_keys(r, c.prompts.size());
        EXPECT_EQ(r.run(), 1);
        EXPECT_EQ(transmission.abort_flag, 1);
        EXPECT_EQ(transmission.transferred_flag, 0);
        EXPECT_EQ(prompts(r), c.prompts);
        EXPECT_EQ(status_line(m.screens_at_key_wait.at(0), 2), StatusMessage[MSG_PRESS_ANY_KEY]);
        const VideoMemory& last = m.screens_at_key_wait.back();
        EXPECT_EQ(ack_field(last), c.ack);
        EXPECT_EQ(nak_field(last), c.nak);
        EXPECT_EQ(static_cast<int>(r.host.frames().size()), c.sendings) << "nothing sent after the abort";
        EXPECT_EQ(r.host.saw_lone_cr(), c.lone_cr);
        // One alarm for each prompt: the silent host brings a second prompt and with it a second
        // alarm.
        EXPECT_EQ(alarms_sounded(m), static_cast<int>(c.prompts.size())) << "no alarm of the transfer's own after an abort";
        EXPECT_EQ(bytes_out(r.rig.modem).back(), '\x04') << "the driver hangs up";
        // Searched from the end, so that the last hang-up of the run is the one judged.
        auto hang_up = std::find_if(r.status_pairs.rbegin(), r.status_pairs.rend(),
                                    [](const std::pair<int, int>& p) { return p.first == MSG_DISCONNECTING; });
        ASSERT_NE(hang_up, r.status_pairs.rend());
        EXPECT_EQ(hang_up->second, MSG_BLANK) << "the hang-up blanks line 2";
        EXPECT_FALSE(r.rig.modem.in_call());
    }
}

// Random host scripts: whenever the run ends transferred, the program counted exactly the file's
// lines in order, each once, and the host's record differs from that only by frames whose ACK
// fell inside the drain, each followed by the same frame sent again.
HostReply random_reply(std::mt19937& rng) {
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto delay = [&]() -> Nanos {
        // The ranges are 1 to 50 ms, 40 to 139 ms and 150 to 3149 ms. The middle one straddles the
        // 2 ticks, about 110 ms, after which a quiet drain ends, so bytes fall on both sides of
        // that edge.
        switch (pick(3)) {
        case 0: return (1 + pick(50)) * MS;            // inside the drain
        case 1: return (40 + pick(100)) * MS;          // about where it ends
        default: return (150 + pick(3000)) * MS;       // after it
        }
    };
    // ACK and NAK stand twice, so each comes up about one time in three; 'x' and 0, both invalid
    // as answers, come one time in six each.
    const uint8_t kinds[] = {HOST_ACK, HOST_ACK, HOST_NAK, HOST_NAK, 'x', 0};
    std::vector<HostByte> bytes;
    int count = 1 + pick(3);
    Nanos at = 0;
    for (int i = 0; i < count; ++i) {
        // Keeps the bytes in rising order, at least 1 ms apart: after one at 200 ms, a draw of 30
        // ms becomes 201 ms.
        at = std::max(at + MS, delay());
        bytes.push_back(HostByte{at, kinds[pick(6)]});
    }
    return host_reply(bytes);
}

TEST(Transfer, PropertyRandomHostScriptsLoseNothingAndReorderNothing) {
    int transferred = 0, with_duplicates = 0;
    // The seeds are fixed and mt19937 gives the same sequence everywhere, so a failure can be
    // repeated from the seed in its trace.
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        int lines = 1 + static_cast<int>(rng() % 4);
        HostScript script;
        for (int record = 0; record < lines; ++record) {
            std::vector<HostReply> replies;
            // From 0 to 5 scripted replies. Sendings beyond them are acknowledged, so a record can
            // still get through after bad answers.
            int sendings = static_cast<int>(rng() % 6);
            for (int s = 0; s < sendings; ++s) replies.push_back(random_reply(rng));
            script.records.push_back(replies);
        }
        TransferRun r(claims_file(lines), script);
        add_keys(r, 2);
        r.run();
        // The property speaks of transferred runs alone, so the others are passed over; the total
        // checked at the end keeps the test from passing on too few.
        if (!transmission.transferred_flag) continue;
        ++transferred;
        EXPECT_EQ(data_of(r.counted), lines_of(lines));
        const std::vector<AcknowledgedFrame>& acked = r.host.acknowledged();
        for (size_t i = 0; i < acked.size(); ++i) {
            // An entry not taken is a frame the host acknowledged although the program threw that
            // ACK away in its drain; those are the duplicates counted here.
            if (acked[i].taken) continue;
            ++with_duplicates;
            // Discarded: the same line is in the host's record again, as taken.
            EXPECT_NE(std::find(lines_of(lines).begin(), lines_of(lines).end(), acked[i].frame.substr(0, 110)),
                      lines_of(lines).end());
        }
        EXPECT_EQ(taken_by_reads(r), lines_of(lines)) << "the ACKs the program read and took are its counted frames";
    }
    EXPECT_GT(transferred, 20) << "the scripts leave enough runs that end transferred";
    EXPECT_GT(with_duplicates, 0) << "and some where an ACK fell inside the drain";
}
}  // namespace
