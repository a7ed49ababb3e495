// tests/claims/claims_test.cpp — the claims file into frames, line by line, across chunk edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "claims/claims.h"
#include "config/config.h"
#include "driver/driver.h"
#include "screen/screen.h"
#include "support/frame_host.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"

namespace {
// Puts claims files into a simulated machine and compares what the program makes of them. The
// ClaimsReader tests go through read_claims(), which drives open_claims() and next_record() and
// copies out each frame; the ClaimsRun tests run run_transmission() whole and look at the screen,
// the alarm, the UART and the host's data. The reader works on the globals transmission,
// comm_config and record_frame, so read_claims() sets the first two up before it opens the file
// and copies the third before the next call overwrites it.
constexpr int NO_MESSAGE = -1;
constexpr size_t RECORD_LIMIT = 100000;   // a reader that never ends fails instead of hanging

// The line may not be longer than FRAME_DATA_BYTES: the subtraction is unsigned and would wrap to
// a huge count. "first" gets 105 blanks, a line of 110 bytes none.
std::string padded(const std::string& line) { return line + std::string(FRAME_DATA_BYTES - line.size(), ' '); }
std::string line_of(int length, char fill) { return std::string(static_cast<size_t>(length), fill); }

// What one pass over a claims file left behind, copied out of the globals and the video memory so
// that it can be compared after the machine has been taken down.
struct Outcome {
    std::vector<std::string> records;   // each frame's 110 data bytes
    // Set when open_claims() already knew that the first line is also the last.
    bool end_at_open = false;
    bool end_of_data = false;
    bool error = false;
    int16_t last_result = 0;
    std::string line1, line2;
    bool frames_closed = true;          // every frame had its LRC and CR
};

// Plays the part of the transfer loop without a line: open_claims() leaves the first frame in
// record_frame, and each next_record() that is not negative leaves one more. A frame is therefore
// taken once before the loop and once per turn in it.
Outcome read_claims(SimMachine& machine, const char* path = "CLAIMS.TXT") {
    Outcome out;
    InstalledMachine installed(machine);
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    // The flags are global; an error or end flag left by the case before would stop the loop below
    // before its first turn.
    transmission = TransmissionState{};
    std::strcpy(comm_config.claims_path, path);
    auto take = [&] {
        // The length is given because the data is not a C string: it has no terminator of its own
        // and may hold NUL bytes, as the random lines do.
        out.records.emplace_back(reinterpret_cast<const char*>(record_frame.data), FRAME_DATA_BYTES);
        out.frames_closed = out.frames_closed && record_frame.terminator == CR &&
                            record_frame.lrc == lrc_of(record_frame.data);
    };
    open_claims();
    // Read before the loop, since by the end of a good file the flag is set in either case and no
    // longer tells when it was raised.
    out.end_at_open = transmission.end_of_data_flag != 0;
    // A file refused at opening has no first frame, so records stays empty, which is what the
    // refused cases expect.
    if (!transmission.error_flag) take();
    while (!transmission.error_flag && !transmission.end_of_data_flag && out.records.size() < RECORD_LIMIT) {
        out.last_result = next_record();
        if (out.last_result < 0) break;
        take();
    }
    out.end_of_data = transmission.end_of_data_flag != 0;
    out.error = transmission.error_flag != 0;
    out.line1 = status_line(machine.video, 1);
    out.line2 = status_line(machine.video, 2);
    return out;
}

// Four lines of 100 bytes and their CR LF: the next line starts at byte 408.
std::string four_hundreds() {
    std::string bytes;
    for (char c : {'a', 'b', 'c', 'd'}) bytes += line_of(100, c) + "\r\n";
    return bytes;
}

// One file and what must come of it. The lines are written without their padding; the test adds
// it. A refused file leaves them empty, which states that not one frame came out before the
// refusal.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    int message = NO_MESSAGE;           // on status line 1; with an error, message 9 on line 2
    bool end_at_open = false;
};

std::vector<Case> reader_cases() {
    // The four lines fill bytes 0 to 407 of a 512-byte chunk, so the length of the fifth line
    // places its CR. With 102 letters the CR is byte 510 and the LF 511, and the chunk ends with
    // the line; with 103 the CR is byte 511 and the LF opens the next chunk, where the reader must
    // still join the two.
    const std::string hundreds = four_hundreds();
    const std::vector<std::string> hundred_lines = {line_of(100, 'a'), line_of(100, 'b'), line_of(100, 'c'),
                                                    line_of(100, 'd')};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> lines = hundred_lines;
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    // Literals such as "a\x1A" "b" are split because a hex escape takes every hex digit that
    // follows: "\x1Ab" would be one escape, not Ctrl-Z and a letter b. The accepted files come
    // first, the refused ones after them.
    return {
        {"two lines then Ctrl-Z", "first\r\nsecond\r\n\x1A", {"first", "second"}},
        {"two lines, the file ends after the CR LF", "first\r\nsecond\r\n", {"first", "second"}},
        {"CR then Ctrl-Z", "first\r\nsecond\r\x1Anot a claim\r\n", {"first", "second"}},
        {"the first line, CR LF Ctrl-Z", "only\r\n\x1Anot a claim\r\n", {"only"}, NO_MESSAGE, true},
        {"the file ends right after a CR", "only\r", {"only"}, NO_MESSAGE, true},
        {"an empty line", "\r\nnext\r\n", {"", "next"}},
        {"a line of exactly 110 bytes", line_of(110, 'x') + "\r\ny\r\n", {line_of(110, 'x'), "y"}},
        {"CR at byte 510, LF at 511", hundreds + line_of(102, 'e') + "\r\nnext\r\n", with({line_of(102, 'e'), "next"})},
        {"CR at byte 511, LF in the next chunk", hundreds + line_of(103, 'e') + "\r\nnext\r\n",
         with({line_of(103, 'e'), "next"})},
        {"512 bytes ending in CR LF", hundreds + line_of(102, 'e') + "\r\n", with({line_of(102, 'e')})},
        {"513 bytes, the LF alone in the second read", hundreds + line_of(103, 'e') + "\r\n", with({line_of(103, 'e')})},
        {"516 bytes, the LF and the next line in the second read", hundreds + line_of(103, 'e') + "\r\nZ\r\n",
         with({line_of(103, 'e'), "Z"})},
        {"Ctrl-Z inside a line is data", "a\x1A" "b\r\n\x1A", {"a\x1A" "b"}, NO_MESSAGE, true},
        {"Ctrl-Z opening the first line is data", "\x1A" "b\r\nc\r\n", {"\x1A" "b", "c"}},
        {"bytes after the end mark are not looked at", "one\r\n\x1A" + line_of(200, 'x') + "\rX", {"one"}, NO_MESSAGE,
         true},
        // Refused whole, before any record: a claim cut, a line lost, or a line that would fail
        // the transfer half-way.
        {"a byte other than LF after CR", "one\rXtwo\r\n", {}, MSG_CLAIMS_LINE_END},
        {"CR-only line ends", "one\rtwo\rthree\r", {}, MSG_CLAIMS_LINE_END},
        {"CR CR LF", "one\r\r\ntwo\r\n", {}, MSG_CLAIMS_LINE_END},
        {"CR at byte 511, a letter in the next chunk", hundreds + line_of(103, 'e') + "\rnext\r\n", {}, MSG_CLAIMS_LINE_END},
        {"an unfinished last line", "one\r\ntwo", {}, MSG_CLAIMS_LINE_END},
        {"an unfinished last line of 110 bytes", "one\r\n" + line_of(110, 'z'), {}, MSG_CLAIMS_LINE_END},
        {"a file without a CR", "one", {}, MSG_CLAIMS_LINE_END},
        {"two Ctrl-Z and no CR", "\x1A\x1A", {}, MSG_CLAIMS_LINE_END},
        {"an unfinished line after a chunk of good ones", hundreds + "cut", {}, MSG_CLAIMS_LINE_END},
        {"a 111-byte first line", line_of(111, 'x') + "\r\nok\r\n", {}, MSG_CLAIMS_LINE_TOO_LONG},
        {"a 111-byte unfinished line", line_of(111, 'x'), {}, MSG_CLAIMS_LINE_TOO_LONG},
        {"a 111-byte line in the second chunk", hundreds + "x\r\n" + line_of(111, 'x') + "\r\n", {},
         MSG_CLAIMS_LINE_TOO_LONG},
        {"a lone Ctrl-Z is an empty file", "\x1A", {}, MSG_CLAIMS_EMPTY},
        {"a zero-byte file", "", {}, MSG_CLAIMS_EMPTY},
    };
}

// Runs each case on a machine of its own, so that open counts and the read log belong to that one
// file. A good file must end with the end flag and a blank status line, a refused one with the
// error flag and its message.
TEST(ClaimsReader, LinesBecomeFramesAndTheDataEndWhereTheyShould) {
    for (const Case& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        machine.files.add("CLAIMS.TXT", c.bytes);
        Outcome out = read_claims(machine);

        std::vector<std::string> expected;
        for (const std::string& line : c.lines) expected.push_back(padded(line));
        // Compares the number of frames as well as their bytes, so an extra blank frame at the end
        // of the data fails here too.
        EXPECT_EQ(out.records, expected);
        EXPECT_TRUE(out.frames_closed);
        if (c.message == NO_MESSAGE) {
            EXPECT_FALSE(out.error);
            EXPECT_TRUE(out.end_of_data);
            EXPECT_EQ(out.end_at_open, c.end_at_open);
            EXPECT_EQ(out.line1, std::string(41, ' ')) << "nothing reported";
        } else {
            EXPECT_TRUE(out.error);
            EXPECT_EQ(out.line1, StatusMessage[c.message]);
        }
        EXPECT_EQ(machine.dos.open_count(), 1) << "the claims file stays open";
        // The prefix is 15 characters: the ten of the name, a colon, 512 and a dash. The part
        // after it differs from read to read and is left out.
        for (const std::string& read : machine.files.read_log)
            ASSERT_EQ(read.substr(0, 15), "CLAIMS.TXT:512-") << "every read asks for one chunk";
    }
}

// Another file is present, so the refusal comes from the name and not from an empty disk. The
// empty path must give the same message as a missing name.
TEST(ClaimsReader, AFileThatCannotBeOpenedIsNotFound) {
    for (const char* path : {"CLAIMS.TXT", ""}) {
        SCOPED_TRACE(testing::Message() << "claims_path \"" << path << "\"");
        SimMachine machine;
        machine.files.add("OTHER.TXT", "a claim\r\n");
        Outcome out = read_claims(machine, path);
        EXPECT_TRUE(out.error);
        EXPECT_TRUE(out.records.empty());
        EXPECT_EQ(out.line1, StatusMessage[MSG_CLAIMS_NOT_FOUND]);
        // A failed open must not be followed by a read on a handle that was never given.
        EXPECT_EQ(machine.files.reads, 0);
    }
}

// Lines of 0 to 110 random bytes, no CR, none opening with Ctrl-Z, each ended by CR LF; with
// enough of them every CR falls at every place of a chunk.
TEST(ClaimsReader, EveryLineOfALongRandomFileComesBackInOrder) {
    // The seeds are fixed so that a failure can be repeated; the trace names the seed that failed.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> length(0, FRAME_DATA_BYTES), byte(0, 255);
        std::vector<std::string> lines;
        std::string bytes;
        bool cr_at[CHUNK_BYTES] = {};
        for (int i = 0; i < 4000; ++i) {
            std::string line;
            // A rejected byte adds nothing and the loop draws again, so the line still reaches
            // exactly n bytes. LF is not rejected: without a CR before it, it is data.
            for (int n = length(random); static_cast<int>(line.size()) < n;) {
                char b = static_cast<char>(byte(random));
                if (b == '\r' || (line.empty() && b == '\x1A')) continue;
                line += b;
            }
            lines.push_back(line);
            bytes += line;
            // Taken before the CR LF is added, when the size is the offset the CR is about to get.
            // A size of 1023 marks place 511, the one whose LF falls into the next chunk.
            cr_at[bytes.size() % CHUNK_BYTES] = true;
            bytes += "\r\n";
        }
        // Seed 2 closes the file with the end mark and seeds 1 and 3 let it end after the last CR
        // LF, so both endings are met.
        if (seed % 2 == 0) bytes += '\x1A';
        int places = 0;
        for (bool b : cr_at) places += b ? 1 : 0;
        // Checks the test's own data. The standard fixes the numbers mt19937 gives but not how a
        // distribution uses them, so another library may build other lines, and this tells if they
        // no longer reach all places.
        ASSERT_EQ(places, CHUNK_BYTES) << "the file puts a CR at every place of a chunk";

        SimMachine machine;
        machine.files.add("CLAIMS.TXT", bytes);
        Outcome out = read_claims(machine);
        ASSERT_FALSE(out.error);
        // Must stop the test when it fails: the loop below indexes records by the number of lines.
        ASSERT_EQ(out.records.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(out.records[i], padded(lines[i])) << "line " << i;
        EXPECT_TRUE(out.frames_closed);
        size_t delivered = 0;
        // A log entry ends with '>' and the number of bytes the read brought, which can be less
        // than the 512 asked for.
        for (const std::string& read : machine.files.read_log) delivered += std::stoul(read.substr(read.find('>') + 1));
        EXPECT_EQ(delivered, 2 * bytes.size()) << "the whole file read twice: checked, then sent";
    }
}
}  // namespace

namespace {
// The same refusals seen from outside, through a whole run. A bad line anywhere in the file, even
// the third of four, must be found before the first is sent, which the untouched UART proves.
TEST(ClaimsRun, AClaimsFileThatCannotBeSentEndsTheRunBeforeTheLine) {
    struct RunCase { const char* name; bool present; std::string bytes; uint8_t message; };
    const RunCase cases[] = {
        {"a missing claims file", false, "", MSG_CLAIMS_NOT_FOUND},
        {"an empty claims file", true, "", MSG_CLAIMS_EMPTY},
        {"an over-long first line", true, line_of(111, 'x') + "\r\nok\r\n", MSG_CLAIMS_LINE_TOO_LONG},
        {"an over-long later line", true, "first\r\nsecond\r\n" + line_of(111, 'x') + "\r\nfourth\r\n",
         MSG_CLAIMS_LINE_TOO_LONG},
        {"an unfinished last line", true, "first\r\nsecond\r\nthi", MSG_CLAIMS_LINE_END},
        {"CR-only line ends", true, "first\rsecond\r", MSG_CLAIMS_LINE_END},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        machine.files.add("ZANTCOMM.CFG", config_record());
        if (c.present) machine.files.add("CLAIMS.TXT", c.bytes);
        // The answer to the "press any key" prompt, queued beforehand because the run waits for
        // it.
        machine.key('x');

        EXPECT_EQ(sim_run(machine, run_transmission), 1);
        // The run stops for a key once. Its screen is looked at as it stood then, and the check
        // must end the test on failure because element 0 is read next.
        ASSERT_EQ(machine.screens_at_key_wait.size(), 1u);
        const VideoMemory& prompt = machine.screens_at_key_wait[0];
        EXPECT_EQ(status_line(prompt, 1), StatusMessage[c.message]);
        EXPECT_EQ(status_line(prompt, 2), StatusMessage[MSG_PRESS_ANY_KEY]);
        EXPECT_EQ(alarms_sounded(machine), 1);
        EXPECT_EQ(machine.uart_accesses(), 0u) << "no UART register is touched";
    }
}
}  // namespace

namespace {
// Twelve lines of 100 bytes: three chunks, so that the transfer reads the file's second and
// third chunks after the first claims have gone out.
std::string twelve_hundreds() {
    // 1224 bytes, read as 512, 512 and 200. Line i, counted from 0, starts at i * 102, with its CR
    // at i * 102 + 100 and its LF one further; the offsets in the test below are built on this.
    std::string bytes;
    for (char c = 'a'; c < 'a' + 12; ++c) bytes += line_of(100, c) + "\r\n";
    return bytes;
}

// Fits only files whose first n lines are 100 bytes and CR LF, since it steps by 102 and does not
// look for line ends.
std::vector<std::string> first_lines(const std::string& bytes, size_t n) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) lines.push_back(padded(bytes.substr(i * 102, 100)));
    return lines;
}

// The claims file changes under the program: once it has been checked, or while the transfer
// has read its first chunk. Whatever the change, the run ends without "File Transferred.", no
// cut line goes out, and nothing beyond what was checked.
TEST(ClaimsRun, AFileThatChangesAfterItsCheckIsNeverReportedAsTransferred) {
    const std::string original = twelve_hundreds();
    std::string same_size = original;
    // Byte 1127. The last line starts at 1122, in the third chunk, so the change is still unread
    // when the second read begins.
    same_size[11 * 102 + 5] = 'Z';   // in the last line, which the hash comparison keeps back
    std::string rewritten_early = original;
    // Byte 617, in the seventh line and the second chunk: the first chunk was read before the
    // change, this part after it.
    rewritten_early[6 * 102 + 5] = 'Z';
    std::string lf_gone = original, joined = original;
    // Byte 917 is the LF of the ninth line. The next statement overwrites bytes 916 and 917, its
    // CR and LF, which joins lines nine and ten into one of 202 bytes. Either way the eight lines
    // before it are good and go out.
    lf_gone[8 * 102 + 101] = 'X';
    joined.replace(8 * 102 + 100, 2, "xx");
    struct ChangeCase {
        const char* name;
        int at_opening;       // 2: the transfer's opening, before its first read; 0: at its second read
        std::string bytes;
        std::vector<std::string> acknowledged;
        bool dialled;
    };
    // The cuts follow from the 102-byte lines. 800 bytes are seven lines and 86 bytes of the
    // eighth, so seven are acknowledged. 816 bytes are eight whole lines, but the eighth is now
    // the last and is kept back, so again seven. With lines added, the twelve that were checked go
    // out and the extra ones do not.
    const ChangeCase cases[] = {
        {"cut to one line before the transfer opens it", 2, original.substr(0, 102), {}, false},
        {"cut inside a line during the transfer", 0, original.substr(0, 800), first_lines(original, 7), true},
        {"cut at a line's end during the transfer", 0, original.substr(0, 816), first_lines(original, 7), true},
        {"lines added during the transfer", 0, original + "extra\r\nmore\r\n", first_lines(original, 12), true},
        {"the last line rewritten, same size", 0, same_size, first_lines(original, 11), true},
        {"a line's LF rewritten to a letter", 0, lf_gone, first_lines(original, 8), true},
        {"two lines joined into one too long", 0, joined, first_lines(original, 8), true},
        // Sent before the end shows the change: a bounded check cannot know a line it has not kept.
        {"a middle line rewritten, same size", 0, rewritten_early, first_lines(rewritten_early, 11), true},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig, which is given its address, so that it is destroyed after it.
        AckingHost host;
        ModemRig rig(ModemScenario{}, &host);
        SimMachine& machine = rig.machine;
        machine.files.add("ZANTCOMM.CFG", config_record());
        machine.files.add("CLAIMS.TXT", original);
        int openings = 0;
        // Swaps the file's bytes in the middle of the run. The first opening of CLAIMS.TXT is the
        // check and the second the transfer, so openings is what tells apart two passes that
        // otherwise make the same calls.
        machine.files.before_call = [&](const FileCallRecord& call) {
            if (call.name != "CLAIMS.TXT") return;
            if (call.call == FileCall::open) ++openings;
            // openings was raised just above, so it already counts the call being looked at. The
            // other branch waits for the read at position 512 of the second opening, when the
            // first chunk has been read in its old form.
            bool now = c.at_opening != 0 ? call.call == FileCall::open && openings == c.at_opening
                                         : call.call == FileCall::read && openings == 2 && call.position == CHUNK_BYTES;
            if (now) machine.files.rewrite("CLAIMS.TXT", c.bytes);
        };
        machine.key('x');

        EXPECT_EQ(sim_run(machine, run_transmission), 1);

        // The host's own record of what arrived: neither a cut line nor one beyond the checked
        // file may be in it.
        EXPECT_EQ(host.data(), c.acknowledged);
        ASSERT_EQ(machine.screens_at_key_wait.size(), 1u);
        const VideoMemory& prompt = machine.screens_at_key_wait[0];
        EXPECT_EQ(status_line(prompt, 1), StatusMessage[MSG_TRANSMISSION_ERROR]);
        EXPECT_EQ(status_line(prompt, 2), StatusMessage[MSG_PRESS_ANY_KEY]);
        EXPECT_EQ(alarms_sounded(machine), 1);
        EXPECT_EQ(transmission.transferred_flag, 0);
        // A change made before the transfer's first read must be noticed before the line is used;
        // the later ones are found with the call up.
        EXPECT_EQ(machine.uart_accesses() > 0, c.dialled);
        // The failed run must have hung up as well, not just reported the error.
        EXPECT_FALSE(rig.modem.in_call());
    }
}
}  // namespace

namespace {
// Reads of given sizes, as a file system may give when a device error follows some bytes.
class ShortReads : public FileSystem {
public:
    // sizes gives the length of the first reads after an opening, in order; once they are used up,
    // a read brings what was asked for.
    ShortReads(std::string bytes, std::vector<uint16_t> sizes) : bytes_(std::move(bytes)), sizes_(std::move(sizes)) {}
    int open(const char*, int* file, DeviceError*) override {
        *file = 0;
        at_ = reads_ = 0;   // each opening reads from the start, with the same short reads
        return FS_OK;
    }
    int read(int, uint8_t* buffer, uint16_t count, DeviceError*) override {
        // The smallest of three: what was asked, what is left, and this read's set size. The
        // test's 519 bytes with sizes 512 and 1 come as 512, 1, 6 and then 0, the end of the file.
        // size_t is named because the list mixes it with uint16_t.
        size_t n = std::min<size_t>({count, bytes_.size() - at_, reads_ < sizes_.size() ? sizes_[reads_] : count});
        ++reads_;
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    // The full length, however short the reads are, so a reader can tell a short read from the
    // end.
    int64_t size(int) override { return static_cast<int64_t>(bytes_.size()); }
    void close(int) override {}

private:
    std::string bytes_;
    std::vector<uint16_t> sizes_;
    size_t at_ = 0, reads_ = 0;
};

TEST(ClaimsReader, AShortReadIsNotTheEndOfTheFile) {
    // The CR is the chunk's last byte and the next read brings only the LF, or the LF and the
    // next line's first byte.
    const std::string bytes = four_hundreds() + line_of(103, 'e') + "\r\nnext\r\n";
    for (uint16_t second_read : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(second_read);
        SimMachine machine;
        ShortReads files(bytes, {512, second_read});
        machine.dos.attach(&files, [](void*, int) {}, nullptr);
        Outcome out = read_claims(machine);
        // Four lines of 100, the one of 103 and "next". Taking the short second read for the end
        // would lose the last of them.
        ASSERT_EQ(out.records.size(), 6u);
        EXPECT_EQ(out.records[4], padded(line_of(103, 'e')));
        EXPECT_EQ(out.records[5], padded("next"));
    }
}
}  // namespace
