// tests/launcher/sent_record_test.cpp — the record of files sent and the lock, in a state
// directory of the test's own: lines in and out, a damaged record reported and read as empty
// (and set aside, never lost, when the next transfer is added), the directory's place and mode,
// and one holder of the lock at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher/unattended/unattended.h"
#include "support/scratch_dir.h"

namespace {
// The digest is one character repeated 64 times, so transfers with different characters stand for
// different files and a test can rebuild the digest to look for. The state is left at its default.
SentTransfer transfer(char digit, const std::string& target = "sim:clean") {
    SentTransfer t;
    t.sha256 = std::string(64, digit);
    t.size = 1188;
    t.claims = 12;
    t.time = "2026-12-24T22:00:03.120Z";
    t.port = 1;
    t.target = target;
    return t;
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, the same as an empty file; the strace
// test relies on this when no trace was written.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string header() { return std::string(SENT_RECORD_HEADER) + "\n"; }
}  // namespace

TEST(SentRecord, TransfersAddedAreFoundByTheirSha256) {
    ScratchDir dir;
    EXPECT_TRUE(sent_record_load(dir.path()).transfers.empty());
    EXPECT_TRUE(sent_record_load(dir.path()).damage.empty()) << "no record yet is an empty one, not a damaged one";
    std::string error;
    ASSERT_TRUE(sent_record_add(dir.path(), transfer('a'), &error)) << error;
    ASSERT_TRUE(sent_record_add(dir.path(), transfer('b', "tls://carrier.example:7000"), &error)) << error;
    SentRecord record = sent_record_load(dir.path());
    EXPECT_EQ(record.damage, "");
    ASSERT_EQ(record.transfers.size(), 2u);
    const SentTransfer* found = sent_record_find(record, std::string(64, 'b'));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->target, "tls://carrier.example:7000");
    EXPECT_EQ(found->size, 1188u);
    EXPECT_EQ(found->claims, 12);
    EXPECT_EQ(found->time, "2026-12-24T22:00:03.120Z");
    EXPECT_EQ(found->port, 1);
    EXPECT_EQ(sent_record_find(record, std::string(64, 'c')), nullptr);
    struct stat st{};
    ASSERT_EQ(stat(dir.file(SENT_RECORD_FILE).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(dir.file(SENT_RECORD_FILE)).rfind(header(), 0), 0u) << "the record names its format first";
}

TEST(SentRecord, ADamagedRecordIsReportedReadAsEmptyAndSetAsideByTheNextTransfer) {
    const std::string good = sent_line(transfer('a')) + "\n";
    // Each damaged line is wrong in its one field alone: the others are as a good line has them.
    const std::string WHEN = "2026-12-24T22:00:03.120Z";
    struct Case { const char* name; std::string text; const char* damage; };
    const Case cases[] = {
        {"another first line", "# something else\n" + good, "first line"},
        {"a line that is not a transfer", header() + good + "garbage\n", "line 3"},
        {"a digest too short", header() + std::string(63, 'a') + "\t1\t1\t" + WHEN + "\tCOM1\tsim\n", "line 2"},
        {"a port out of range", header() + std::string(64, 'a') + "\t1\t1\t" + WHEN + "\tCOM9\tsim\n", "line 2"},
        {"a size that is not a number", header() + std::string(64, 'a') + "\t1x\t1\t" + WHEN + "\tCOM1\tsim\n", "line 2"},
        {"a last line cut off", header() + good.substr(0, 40), "cut off"},
        {"binary bytes", std::string("\0\xff\x01\n", 4), "first line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file(SENT_RECORD_FILE), c.text);
        SentRecord record = sent_record_load(dir.path());
        EXPECT_TRUE(record.transfers.empty());
        EXPECT_NE(record.damage.find(c.damage), std::string::npos) << record.damage;
        std::string error;
        ASSERT_TRUE(sent_record_add(dir.path(), transfer('b'), &error)) << error;
        EXPECT_EQ(read_file(dir.file(std::string(SENT_RECORD_FILE) + ".damaged")), c.text) << "the damaged record is kept";
        SentRecord after = sent_record_load(dir.path());
        EXPECT_EQ(after.damage, "");
        // Only the new transfer is there: good lines from the damaged record are not carried over
        // into the fresh one, they stay in the file set aside.
        ASSERT_EQ(after.transfers.size(), 1u);
        EXPECT_EQ(after.transfers[0].sha256, std::string(64, 'b'));
    }
}

TEST(SentRecord, NeverReadOrWrittenThroughALink) {
    ScratchDir dir;
    // The link's target is a well-formed record, so the link itself is the only reason left to
    // refuse it.
    write_file(dir.file("elsewhere"), header() + sent_line(transfer('a')) + "\n");
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file(SENT_RECORD_FILE).c_str()), 0);
    SentRecord record = sent_record_load(dir.path());
    EXPECT_TRUE(record.transfers.empty());
    EXPECT_NE(record.untrusted.find("symbolic link"), std::string::npos) << "never trusted: " << record.untrusted;
    std::string error;
    // Unlike a damaged record, a link is not set aside to make room for a new file: the add fails,
    // and the target must keep its bytes.
    EXPECT_FALSE(sent_record_add(dir.path(), transfer('b'), &error));
    EXPECT_EQ(read_file(dir.file("elsewhere")), header() + sent_line(transfer('a')) + "\n");
}

TEST(SentRecord, AFieldNeverSplitsALine) {
    // A tab separates fields and a newline ends a line, so sent_line writes each as a space; left
    // as they are, this one transfer would be read back as broken lines.
    SentTransfer t = transfer('a', "rfc2217://host\tname:7000\nx");
    SentTransfer back;
    ASSERT_TRUE(sent_line_parse(sent_line(t), &back));
    EXPECT_EQ(back.target, "rfc2217://host name:7000 x");
}

TEST(StateDir, TheXdgStateHomeThenTheHomeAndMadePrivate) {
    ScratchDir dir;
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copies are taken because setenv and unsetenv may invalidate what getenv returned; afterwards
    // the two pointers serve only to tell whether a variable was set.
    std::string keep_state = saved_state ? saved_state : "", keep_home = saved_home ? saved_home : "";
    setenv("HOME", dir.path().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(default_state_dir(), dir.path() + "/.local/state/zantcomm");
    setenv("XDG_STATE_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(default_state_dir(), dir.path() + "/.local/state/zantcomm");
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    EXPECT_EQ(default_state_dir(), dir.file("state") + "/zantcomm");
    std::string error;
    // The test has made neither "state" nor "zantcomm" inside it, so the call has to create the
    // missing parent as well.
    ASSERT_TRUE(state_dir_make(default_state_dir(), &error)) << error;
    struct stat st{};
    ASSERT_EQ(stat(default_state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    EXPECT_EQ(default_state_dir(), "");
    EXPECT_FALSE(state_dir_make("", &error));
    // Both variables are unset by now, so one that was not set at the start needs no restoring.
    if (saved_state) setenv("XDG_STATE_HOME", keep_state.c_str(), 1);
    if (saved_home) setenv("HOME", keep_home.c_str(), 1);
}

TEST(RunLock, OneHolderAtATimeAndTheSecondToldWho) {
    ScratchDir dir;
    int first = -1, second = -1;
    std::string holder;
    ASSERT_EQ(run_lock_take(dir.path(), &first, &holder), 1) << holder;
    // Refused though the same process asks, so the lock must belong to the open descriptor: POSIX
    // fcntl locks, held per process, would let the second take succeed.
    EXPECT_EQ(run_lock_take(dir.path(), &second, &holder), 0);
    EXPECT_NE(holder.find("pid " + std::to_string(getpid()) + ", since 20"), std::string::npos) << holder;
    close(first);   // the holder's end, however it comes
    EXPECT_EQ(run_lock_take(dir.path(), &second, &holder), 1) << holder;
    close(second);
    // -1 is kept apart from 0, so that a caller can tell a lock that cannot be made from one that
    // somebody else holds.
    EXPECT_EQ(run_lock_take(dir.file("no-such-folder"), &second, &holder), -1);
}

// What a reader must refuse from a record another hand may have written, and the shapes it
// must keep reading: the first format's six fields are transfers.
TEST(SentRecord, EachFieldIsValidatedOnRead) {
    const std::string digest(64, 'a');
    const std::string good_tail = "\t1188\t12\t2026-12-24T22:00:03.120Z\tCOM1\tsim:clean";
    // Six fields without a state read as transferred; a seventh must be a known state, and an
    // eighth is refused. The other refusals are a digest in capitals, a time that is no date, one
    // with a space for its T, one with a point but no digits after it (leaving out the whole
    // fraction is allowed), a target with an escape character, and an empty target.
    struct Case {
        std::string line;
        bool read;
        const char* state;
    } cases[] = {
        {digest + good_tail, true, SENT_TRANSFERRED},
        {digest + good_tail + "\tstarted", true, SENT_STARTED},
        {digest + good_tail + "\tnot-sent", true, SENT_NOT_SENT},
        {digest + "\t1188\t12\t2026-12-24T22:00:03Z\tCOM1\tsim:clean", true, SENT_TRANSFERRED},
        {digest + good_tail + "\tmaybe", false, ""},
        {digest + good_tail + "\tstarted\textra", false, ""},
        {std::string(64, 'A') + good_tail, false, ""},
        {digest + "\t1188\t12\tyesterday\tCOM1\tsim:clean", false, ""},
        {digest + "\t1188\t12\t2026-12-24 22:00:03Z\tCOM1\tsim:clean", false, ""},
        {digest + "\t1188\t12\t2026-12-24T22:00:03.Z\tCOM1\tsim:clean", false, ""},
        {digest + "\t1188\t12\t2026-12-24T22:00:03.120Z\tCOM1\tsim:\x1b[2J", false, ""},
        {digest + "\t1188\t12\t2026-12-24T22:00:03.120Z\tCOM1\t", false, ""},
    };
    for (const Case& c : cases) {
        SentTransfer back;
        EXPECT_EQ(sent_line_parse(c.line, &back), c.read) << c.line;
        if (c.read) {
            EXPECT_EQ(back.state, c.state) << c.line;
        }
    }
    // The reader refuses control characters, so the writer turns them into '?' first; otherwise
    // the program could add a line that makes its own record count as damaged.
    SentTransfer odd = transfer('b', "sim:\x01odd\x7f");
    SentTransfer back;
    ASSERT_TRUE(sent_line_parse(sent_line(odd), &back)) << "written as a reader takes it";
    EXPECT_EQ(back.target, "sim:?odd?");
}

TEST(SentRecord, AFileIsWhatItsLatestLineSays) {
    ScratchDir dir;
    std::string error;
    SentTransfer t = transfer('c');
    for (const char* state : {SENT_STARTED, SENT_TRANSFERRED, SENT_STARTED, SENT_TRANSFERRED}) {
        t.state = state;
        // Started lines are dated the 24th and transferred ones the 25th, so the second round
        // repeats the first round's lines exactly and the same digest is in the record several
        // times.
        t.time = std::string("2026-12-2") + (state == SENT_STARTED ? "4" : "5") + "T22:00:03.120Z";
        ASSERT_TRUE(sent_record_add(dir.path(), t, &error)) << error;
    }
    t.time = "2026-12-31T22:00:00.000Z";
    t.state = SENT_TRANSFERRED;
    ASSERT_TRUE(sent_record_add(dir.path(), t, &error)) << error;
    SentRecord record = sent_record_load(dir.path());
    const SentTransfer* found = sent_record_find(record, t.sha256);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->time, "2026-12-31T22:00:00.000Z") << "the latest sending, not the first";
    // The time stays that of the line before, so only the order in the file can decide which is
    // latest. It also shows that a new start overrides an earlier finished transfer.
    t.state = SENT_STARTED;
    ASSERT_TRUE(sent_record_add(dir.path(), t, &error)) << error;
    record = sent_record_load(dir.path());
    EXPECT_EQ(sent_record_find(record, t.sha256)->state, SENT_STARTED);
}

// Each line reaches the disk before the add returns (the write ahead of the dial rests on it):
// the add is run again under strace, and its record's descriptor must see fsync or fdatasync
// after the write and before the close. The inner run is this test itself, told by the
// environment which folder to add to.
TEST(SentRecord, EachLineIsSyncedBeforeTheAddReturns) {
    const char* inner = std::getenv("ZANTCOMM_SYNC_PROBE");
    // The inner run must return here: going on would start strace again from within itself.
    if (inner != nullptr) {
        std::string error;
        ASSERT_TRUE(sent_record_add(inner, transfer('d'), &error)) << error;
        return;
    }
    if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace (Debian package strace)";
    ScratchDir dir;
    std::string trace = dir.file("trace");
    // LeakSanitizer cannot run under a tracer: the sanitizers' build leaves it out of the inner run.
    std::string command = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 ZANTCOMM_SYNC_PROBE='" + dir.path() + "' strace -f -qq -e trace=openat,write,fsync,fdatasync,close -o '" +
                          trace + "' /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=SentRecord.EachLineIsSyncedBeforeTheAddReturns >/dev/null 2>&1";
    // The command names this process by its number, since /proc/self would mean the shell or
    // strace instead. Its filter spells out this test's full name, so the two have to be changed
    // together.
    int status = system(command.c_str());
    // A failure with no openat in the trace means that tracing itself did not work, and the test
    // is skipped. If there is one, the inner run was traced and did fail, which the next check
    // reports.
    if (status != 0 && read_file(trace).find("openat") == std::string::npos)
        GTEST_SKIP() << "strace cannot trace here (status " << status << ")";
    ASSERT_EQ(status, 0) << read_file(trace);
    std::istringstream lines(read_file(trace));
    std::string line, fd;
    bool written = false, synced = false;
    while (std::getline(lines, line)) {
        size_t at = line.find("openat(");
        // Opened by its name alone in its folder's descriptor, or by its whole path.
        bool record = line.find("\"" + std::string(SENT_RECORD_FILE) + "\"") != std::string::npos ||
                      line.find("/" + std::string(SENT_RECORD_FILE) + "\"") != std::string::npos;
        if (at != std::string::npos && record) {
            // The text after the last "= " is the call's result, "7" for a line ending in "= 7".
            // An open that failed leaves "-1 ENOENT ...", which matches no later call, so the loop
            // simply goes on to the next open. Each open clears both flags, so that calls on an
            // earlier descriptor do not count.
            fd = line.substr(line.rfind("= ") + 2);
            written = synced = false;
            continue;
        }
        if (fd.empty()) continue;
        // The comma belongs to the match: it keeps descriptor 7 from matching a write to 70, as
        // the closing bracket does for the syncs and the close.
        if (line.find("write(" + fd + ",") != std::string::npos) written = true;
        if (written && (line.find("fsync(" + fd + ")") != std::string::npos || line.find("fdatasync(" + fd + ")") != std::string::npos))
            synced = true;
        // Stopping here matters twice: the number may be given to another file after the close,
        // and the next loop reads on from this point in the trace.
        if (line.find("close(" + fd + ")") != std::string::npos) break;
    }
    EXPECT_FALSE(fd.empty()) << "the record was never opened: " << read_file(trace);
    EXPECT_TRUE(written);
    EXPECT_TRUE(synced) << "closed without a sync: " << read_file(trace);
    // A record made afresh: its folder is synced after it, or a crash may lose its name.
    std::string folder;
    bool folder_synced = false;
    while (std::getline(lines, line)) {
        // A descriptor opened with O_PATH cannot be fsynced, so such opens are passed over and
        // only a folder opened in the ordinary way is followed.
        if (line.find("openat(") != std::string::npos && line.find("O_DIRECTORY") != std::string::npos &&
            line.find("O_PATH") == std::string::npos)
            folder = line.substr(line.rfind("= ") + 2);
        if (!folder.empty() && line.find("fsync(" + folder + ")") != std::string::npos) folder_synced = true;
    }
    EXPECT_TRUE(folder_synced) << "the new record's folder never synced: " << read_file(trace);
}
