// tests/launcher/unattended_test.cpp — the run around the runs, with attempts that are real child
// processes (each writes a report and exits with a status, as a whole run would) and waits of
// 0 s: a file already sent is not dialled unless --resend, the lock turns a second run away
// without touching the first one's report, the retries' attempts are all in the report, and
// a transfer is recorded, a failure not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/sha256.h"
#include "launcher/unattended/unattended.h"
#include "platform/sim/sim_files.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"

namespace {
// Drives run_unattended with attempts that do no dialling, then reads what was left behind. Rig
// holds the options, simulated files and scratch paths; its callback runs in a child process, so
// it answers through files, a descriptor and its exit status, and the tests read the marks,
// report, log and record afterwards. Several runs on one Rig stand for successive nights, as the
// record, the log and the marks carry over. FullDisk and StderrCaught change the surroundings for
// as long as they live, while record_transfer and the log also have tests that call them directly.
const std::string CLAIMS = "CLAIM ONE\r\nCLAIM TWO\r\n";

// Binary, so CR LF pairs come through as they are. A file that does not exist gives an empty
// string, which is how attempts() comes to 0 when no attempt ever left a mark.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hashes the bytes as they stand and gives the hex form, the key under which the record holds a
// file.
std::string sha256_of(const std::string& bytes) {
    Sha256 hash;
    hash.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return hash.hex();
}

// Moves on by one character after a match, so overlapping ones count too: "aa" is found twice in
// "aaa", at 0 and at 1.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A tmpfs of 64 KB at `path`, filled to its last byte but for the folders made before; root only.
class FullDisk {
public:
    // The folders are made while there is still room, then the filler takes the rest. The caller
    // must ask mounted() before relying on any of it.
    explicit FullDisk(const std::string& path, const std::vector<std::string>& folders) : path_(path) {
        mkdir(path.c_str(), 0700);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
        // Without the mount, `path` is a folder on the real disk, and the loop below would go on
        // until that was full.
        if (!mounted_) return;
        for (const std::string& folder : folders) mkdir((path + "/" + folder).c_str(), 0700);
        std::ofstream filler(path + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        // The flush makes each block reach the file system at once, so the loop stops at the first
        // one that does not fit; 64 KB holds at most 16 blocks of 4096 bytes.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
        std::ofstream(path + "/filler", std::ios::binary | std::ios::app).write("x", 1);   // the last page
    }
    // Unmounts only what was mounted. MNT_DETACH works even while a file on it is still open, such
    // as a log that the process goes on holding. Declare it after the Rig, so that it is destroyed
    // before the scratch folder it is mounted in.
    ~FullDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// Standard error into a file for the life of the object, as cron would collect it.
class StderrCaught {
public:
    // Swaps the descriptor and not a stream, so it also catches child processes and plain write()
    // calls. The flush first sends text already buffered to the old place, and the dup keeps that
    // place for restore().
    explicit StderrCaught(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCaught() { restore(); }
    // Ends the catching before it reads, so buffered text is in the file; what is written to
    // standard error later goes to the real one and is not seen here.
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    // Runs at most once in effect: saved_ is set to -1 afterwards, so the destructor does nothing
    // after text() and never uses the closed descriptor.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// A sound setting for one run, whose fields a test may change between runs. The constructor also
// opens the log; run_log takes no handle, so that log is the process's own, and the Rig made last
// is the one that gets the lines.
struct Rig {
    ScratchDir dir;
    SimFiles files;
    ComPorts ports;
    LauncherOptions launcher;
    UnattendedOptions unattended;
    Rig() {
        files.add("ZANTCOMM.CFG", config_record());
        files.add("CLAIMS.TXT", CLAIMS);
        for (int com = 0; com < COM_PORTS; ++com) ports.text[com] = "sim:clean";
        launcher.unattended = true;
        launcher.detailed_status = true;
        launcher.state_dir = dir.file("state");
        launcher.report_path = dir.file("report.json");
        // Retries follow at once, so the tests do not wait.
        unattended.retry.wait_seconds = 0;
        std::string error;
        EXPECT_TRUE(run_log_open(dir.file("log"), &error)) << error;
    }
    // Each attempt, in its child process: a mark that it ran, `before`, its report, then `status`.
    int run(int status, const std::function<void()>& before = [] {}) {
        std::string marks = dir.file("attempts");
        return run_unattended(unattended, launcher, files, ports, [marks, status, before](const LauncherOptions& o) {
            // Appended, so the marks add up over all the runs of one Rig: the counts the tests
            // expect are running totals.
            std::ofstream(marks, std::ios::app) << "called\n";
            // Between the mark and the report: a `before` that kills the process still counts as
            // an attempt, but leaves no report and never reaches `status`.
            before();
            std::string report = "{\n  \"outcome\": \"attempt\",\n  \"exit_status\": " + std::to_string(status) + "\n}\n";
            ssize_t ignored = write(o.report_fd, report.data(), report.size());
            (void)ignored;
            // The child is a copy of the test program: _exit ends it here, without the exit
            // handlers and buffered output it inherited.
            _exit(status);
        });
    }
    // The state the record gives the claims file now.
    std::string recorded() {
        const SentTransfer* latest = sent_record_find(sent_record_load(launcher.state_dir), sha256_of(CLAIMS));
        return latest == nullptr ? "none" : latest->state;
    }
    int attempts() { return count_of(read_file(dir.file("attempts")), "called"); }
    std::string report() { return read_file(dir.file("report.json")); }
    std::string log() { return read_file(dir.file("log")); }
};

// Makes the record say that `bytes` went on an earlier night. `state` keeps its default, and the
// already-sent test depends on that counting as sent. The ASSERTs return from this helper only, so
// the calling test goes on after a failure here.
void record_sent(const Rig& rig, const std::string& bytes) {
    std::string error;
    ASSERT_TRUE(state_dir_make(rig.launcher.state_dir, &error)) << error;
    SentTransfer sent;
    sent.sha256 = sha256_of(bytes);
    sent.size = bytes.size();
    sent.claims = 2;
    sent.time = "2026-12-23T21:30:12.500Z";
    sent.port = 1;
    sent.target = "sim:clean";
    ASSERT_TRUE(sent_record_add(rig.launcher.state_dir, sent, &error)) << error;
}
}  // namespace

TEST(Unattended, AFileAlreadySentIsNotDialledUnlessResendIsGiven) {
    Rig rig;
    record_sent(rig, CLAIMS);
    // Success without a call: the 0 attempts below show that this status is the run's own answer
    // and not the callback's.
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 0) << "dialled a file already sent";
    EXPECT_NE(rig.report().find("\"outcome\": \"already-sent\""), std::string::npos) << rig.report();
    EXPECT_NE(rig.report().find("\"message\": \"already sent on 2026-12-23T21:30:12.500Z\""), std::string::npos);
    EXPECT_NE(rig.report().find("\"attempts\": []"), std::string::npos);
    EXPECT_NE(rig.log().find("already sent on 2026-12-23T21:30:12.500Z"), std::string::npos) << rig.log();

    // The record still names the file; the option overrides it, and the marks go from 0 to 1.
    rig.unattended.resend = true;
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 1);
}

TEST(Unattended, AnotherFileOrADamagedRecordIsDialled) {
    Rig rig;
    // The lookup goes by digest, so a record of other bytes says nothing about CLAIMS.
    record_sent(rig, "SOMETHING ELSE\r\n");
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 1);
    // Replaces the whole record. A damaged one does not stop the run, which logs the damage and
    // dials; a record that another user could have changed does stop it, with EXIT_NOPERM.
    std::ofstream(rig.launcher.state_dir + "/" + SENT_RECORD_FILE) << "not a record\n";
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 2);
    EXPECT_NE(rig.log().find("the record of files sent is damaged"), std::string::npos) << rig.log();
}

// The report is always this run's: a second run turned away says so in it, replaced whole, and
// the first run's end replaces it again with its own.
TEST(Unattended, ASecondRunIsTurnedAwayAndItsReportSaysSo) {
    Rig rig;
    std::string error;
    ASSERT_TRUE(state_dir_make(rig.launcher.state_dir, &error)) << error;
    int held = -1;
    std::string holder;
    // Held by the test process itself, so the log must name this pid as the holder.
    ASSERT_EQ(run_lock_take(rig.launcher.state_dir, &held, &holder), 1) << holder;
    // A stale report that claims success: were it left in place, a reader would take last night's
    // result for tonight's.
    std::ofstream(rig.launcher.report_path) << "yesterday's \"outcome\": \"transferred\"";
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_LOCKED);
    EXPECT_EQ(rig.attempts(), 0);
    EXPECT_NE(rig.report().find("\"outcome\": \"locked\""), std::string::npos) << rig.report();
    EXPECT_NE(rig.report().find("\"exit_status\": 75"), std::string::npos) << rig.report();
    EXPECT_NE(rig.log().find("another unattended run holds the lock (pid " + std::to_string(getpid())), std::string::npos)
        << rig.log();
    // Closing the descriptor frees the lock, so the same Rig can run now.
    close(held);
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.report().find("locked"), std::string::npos) << rig.report();
    // Opened just to look at its size; opening the file does not take the lock.
    int lock = open((rig.launcher.state_dir + "/" + RUN_LOCK_FILE).c_str(), O_RDONLY);
    struct stat st{};
    EXPECT_EQ(fstat(lock, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a clean end leaves no pid in the lock";
    close(lock);
}

TEST(Unattended, EveryAttemptIsARunOfItsOwnAndInTheReport) {
    Rig rig;
    // Counts the calls after the first one, so 2 retries make 3 attempts.
    rig.unattended.retry.retries = 2;
    EXPECT_EQ(rig.run(EXIT_FAILED_ON_LINE), EXIT_FAILED_ON_LINE);
    EXPECT_EQ(rig.attempts(), 3);
    EXPECT_EQ(count_of(rig.report(), "\"exit_status\": 3"), 4) << "the top level and three attempts: " << rig.report();
    EXPECT_EQ(count_of(rig.log(), "attempt ended with status 3"), 3);
    // A fresh Rig, so the marks start from 0. A failure before the line is not tried again: one
    // attempt, although 2 retries are allowed.
    Rig before_the_line;
    before_the_line.unattended.retry.retries = 2;
    EXPECT_EQ(before_the_line.run(EXIT_FAILED_BEFORE_LINE), EXIT_FAILED_BEFORE_LINE);
    EXPECT_EQ(before_the_line.attempts(), 1);
}

TEST(Unattended, ATransferIsRecordedAFailureNot) {
    ScratchDir dir;
    RunRecord record;
    record.claims.read = true;
    // A digest of the right length, 64 hex digits; the record is filled in by hand and no run is
    // involved.
    record.claims.sha256 = std::string(64, 'e');
    record.claims.size = 22;
    record.claims.claims = 2;
    record.port = 2;
    record.target = "/dev/ttyUSB0";
    std::string error;
    record.outcome.kind = OutcomeClass::failed_on_line;
    // True although nothing is written: a failed transfer leaves nothing to record, which is not
    // an error.
    ASSERT_TRUE(record_transfer(record, dir.file("state"), &error)) << error;
    EXPECT_TRUE(sent_record_load(dir.file("state")).transfers.empty());
    record.outcome.kind = OutcomeClass::transferred;
    ASSERT_TRUE(record_transfer(record, dir.file("state"), &error)) << error;
    record.claims.sha256.clear();   // no digest: never a line the record could not read back
    EXPECT_FALSE(record_transfer(record, dir.file("state"), &error));
    SentRecord sent = sent_record_load(dir.file("state"));
    // The refused call just before must have left the file readable, with the one good transfer
    // still in it.
    EXPECT_EQ(sent.damage, "");
    ASSERT_EQ(sent.transfers.size(), 1u);
    EXPECT_EQ(sent.transfers[0].port, 2);
    EXPECT_EQ(sent.transfers[0].target, "/dev/ttyUSB0");
}

TEST(RunLog, AppendedMadePrivateNeverThroughALinkAndPlainText) {
    ScratchDir dir;
    std::ofstream(dir.file("log")) << "yesterday's line\n";
    chmod(dir.file("log").c_str(), 0644);
    std::string error;
    ASSERT_TRUE(run_log_open(dir.file("log"), &error)) << error;
    // The escape character is replaced by a single "?", while the harmless "[2J" after it stays,
    // so a log shown on a terminal cannot clear the screen.
    run_log("status %d: %s", 1, "Dialing in progress...\x1b[2J");
    std::string text = read_file(dir.file("log"));
    // Checks the order as well: the old line is at the very start, and the new one follows with
    // the "20" of its year.
    EXPECT_EQ(text.rfind("yesterday's line\n20", 0), 0u) << "appended: " << text;
    EXPECT_NE(text.find("Z status 1: Dialing in progress...?[2J\n"), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(stat(dir.file("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a file it did not create keeps its mode";
    ASSERT_TRUE(run_log_open(dir.file("new"), &error)) << error;
    ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "made private";

    // The link's target does not exist. An open that followed the link would create it, which the
    // last expectation of this test would notice.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("linked").c_str()), 0);
    EXPECT_FALSE(run_log_open(dir.file("linked"), &error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(run_log_open(dir.path(), &error)) << "a directory";
    EXPECT_EQ(access(dir.file("elsewhere").c_str(), F_OK), -1);
}

// The attempt finds "started" in the record before it can dial; what it leaves behind decides
// the next night: killed, the file may have gone and only --resend sends it; ended on its own
// without a transfer, it is sent again.
TEST(Unattended, TheTransferIsWrittenAheadOfTheDial) {
    Rig rig;
    std::string seen = rig.dir.file("seen");
    std::string state_dir = rig.launcher.state_dir;
    // Runs inside the attempt's child process, where the dial would happen, so it puts what it
    // sees into a file for the test to read.
    auto look = [seen, state_dir] {
        const SentTransfer* latest = sent_record_find(sent_record_load(state_dir), sha256_of(CLAIMS));
        std::ofstream(seen) << (latest == nullptr ? "none" : latest->state + " " + latest->target);
    };
    EXPECT_EQ(rig.run(EXIT_FAILED_ON_LINE, look), EXIT_FAILED_ON_LINE);
    EXPECT_EQ(read_file(seen), "started sim:clean");
    // "started" must not outlive an attempt that ended by itself, or the next night would refuse
    // the file.
    EXPECT_EQ(rig.recorded(), SENT_NOT_SENT) << "an attempt that ended on its own without the file";

    // SIGKILL strikes after the mark and before the report, so the EXIT_TRANSFERRED given here is
    // never used; the run answers 128 + 9 = 137.
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED, [] { raise(SIGKILL); }), 128 + SIGKILL);
    EXPECT_EQ(rig.recorded(), SENT_STARTED);
    EXPECT_EQ(count_of(rig.report(), "\"outcome\": \"transferred\""), 0) << rig.report();
    // The record still says "started", so nothing is dialled: the 2 marks are those of the two
    // runs before.
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_MAY_HAVE_BEEN_SENT);
    EXPECT_EQ(rig.attempts(), 2) << "dialled a file that may have gone";
    EXPECT_NE(rig.report().find("\"outcome\": \"may-have-been-sent\""), std::string::npos) << rig.report();
    EXPECT_NE(rig.log().find("may have been sent on 20"), std::string::npos) << rig.log();
    EXPECT_NE(rig.log().find("--resend sends it"), std::string::npos) << rig.log();

    // The forced attempt fails by itself, which replaces "started" in the record; the run after it
    // can therefore dial without the option, making 4 attempts in all.
    rig.unattended.resend = true;
    EXPECT_EQ(rig.run(EXIT_FAILED_ON_LINE), EXIT_FAILED_ON_LINE);
    EXPECT_EQ(rig.attempts(), 3);
    rig.unattended.resend = false;
    EXPECT_EQ(rig.run(EXIT_FAILED_ON_LINE), EXIT_FAILED_ON_LINE) << "not sent last time: sent again";
    EXPECT_EQ(rig.attempts(), 4);
}

TEST(Unattended, AFullStateFolderIsNeverDialled) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs this as root)";
    Rig rig;
    FullDisk full(rig.dir.file("disk"), {"state"});
    ASSERT_TRUE(full.mounted()) << std::strerror(errno);
    // The folder is already there, so what fails is writing the record and not making the folder.
    // The report and the log stay outside the full disk and can still tell of it.
    rig.launcher.state_dir = rig.dir.file("disk/state");
    StderrCaught caught(rig.dir.file("stderr"));
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_IOERR);
    std::string said = caught.text();
    EXPECT_EQ(rig.attempts(), 0) << "dialled with nothing written ahead";
    EXPECT_EQ(count_of(said, "\n"), 1) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_NE(rig.report().find("\"outcome\": \"not-recorded\""), std::string::npos) << rig.report();
    EXPECT_NE(rig.log().find("cannot write ahead of the dial: " + rig.launcher.state_dir + "/sent: No space left on device"),
              std::string::npos) << rig.log();
}

// Under cron: nothing on standard error for a good night, whatever the attempt had to say; one
// line with the cause for a bad one; the log has it all.
TEST(Unattended, QuietOnSuccessOneLineWithTheCauseOnFailure) {
    // `note` ends without a newline in the last case, which shows that an unfinished line is not
    // lost.
    struct Case {
        const char* name;
        int status;
        const char* note;        // what the attempt writes on its standard error
        const char* said;        // in the one line; "" for none
    } cases[] = {
        {"a good night", EXIT_TRANSFERRED, "zantcomm: answered after tls://localhost:17443 (::1): Connection refused\n", ""},
        {"a refused connection", EXIT_FAILED_ON_LINE, "zantcomm: tls://localhost:17443: cannot connect: Connection refused\n",
         "attempt, status 3: tls://localhost:17443: cannot connect: Connection refused"},
        {"a missing device", EXIT_CANNOT_START, "zantcomm: COM1 (/dev/ttyUSB9): No such file or directory\n",
         "attempt, status 69: COM1 (/dev/ttyUSB9): No such file or directory"},
        {"a line cut short", EXIT_FAILED_ON_LINE, "first\nzantcomm: the last word", "attempt, status 3: the last word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each case, so one night's record, log and marks cannot sway the next.
        Rig rig;
        StderrCaught caught(rig.dir.file("stderr"));
        std::string note = c.note;
        EXPECT_EQ(rig.run(c.status, [note] {
            // Straight to the descriptor, since the child leaves by _exit, which does not flush
            // stdio.
            ssize_t ignored = write(STDERR_FILENO, note.data(), note.size());
            (void)ignored;
        }), c.status);
        std::string said = caught.text();
        if (*c.said == '\0') {
            EXPECT_EQ(said, "");
        } else {
            // The prefix must appear once: the attempt's own "zantcomm: " is dropped before its
            // text is quoted. The last case gives "zantcomm: attempt, status 3: the last word".
            EXPECT_EQ(said, std::string("zantcomm: ") + c.said + "\n");
        }
        // Takes the last line of the note: a closing newline goes first, then everything up to the
        // last one left. In "first\nzantcomm: the last word" that newline is at 5, so the text
        // from 6 on is kept.
        std::string last_note = note.back() == '\n' ? note.substr(0, note.size() - 1) : note;
        last_note = last_note.substr(last_note.rfind('\n') == std::string::npos ? 0 : last_note.rfind('\n') + 1);
        EXPECT_NE(rig.log().find("Z " + last_note + "\n"), std::string::npos) << "the log holds the same cause: " << rig.log();
    }
    // A run that is turned away has no attempt to quote, yet it must give its one line as well.
    Rig held;
    std::string error;
    ASSERT_TRUE(state_dir_make(held.launcher.state_dir, &error)) << error;
    int lock = -1;
    std::string holder;
    ASSERT_EQ(run_lock_take(held.launcher.state_dir, &lock, &holder), 1) << holder;
    StderrCaught caught(held.dir.file("stderr"));
    EXPECT_EQ(held.run(EXIT_TRANSFERRED), EXIT_LOCKED);
    std::string said = caught.text();
    EXPECT_EQ(said.rfind("zantcomm: locked: another unattended run holds the lock (pid " + std::to_string(getpid()), 0), 0u)
        << said;
    EXPECT_EQ(count_of(said, "\n"), 1) << said;
    close(lock);
}

TEST(Unattended, EachRunAndAttemptStartsItsLogWithWhatItIsAbout) {
    Rig rig;
    rig.unattended.version = "9.8.7";
    rig.unattended.retry.retries = 1;
    EXPECT_EQ(rig.run(EXIT_FAILED_ON_LINE), EXIT_FAILED_ON_LINE);
    // Built from the Rig's own settings: CLAIMS is two lines of 11 bytes, so 22 bytes and 2
    // claims, and the single retry is written "1 retry". The same text is expected after three
    // different openings, one for the run and one for each of its 1 + 1 attempts.
    std::string start = "zantcomm 9.8.7, claims file CLAIMS.TXT (" + std::to_string(CLAIMS.size()) + " bytes, 2 claims, SHA-256 " +
                        sha256_of(CLAIMS) + "), COM1 sim:clean; policy: 1 retry, waits 0 s to 3600 s, device errors " +
                        "standard (at most 3 Retries)";
    EXPECT_NE(rig.log().find("Z unattended run: " + start + "\n"), std::string::npos) << rig.log();
    EXPECT_NE(rig.log().find("Z attempt 1 of 2: " + start + "\n"), std::string::npos) << rig.log();
    EXPECT_NE(rig.log().find("Z attempt 2 of 2: " + start + "\n"), std::string::npos) << rig.log();
}

TEST(Unattended, AStateFolderThatCannotBeMadeEndsInTheReport) {
    Rig rig;
    // /proc takes no new folders, not even from root, so this fails whoever runs the tests.
    rig.launcher.state_dir = "/proc/zantcomm-state";
    // The report lies outside the state folder, so it can and must be replaced even though that
    // folder was never made.
    std::ofstream(rig.launcher.report_path) << "yesterday's";
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_CANNOT_START);
    EXPECT_EQ(rig.attempts(), 0);
    EXPECT_NE(rig.report().find("\"outcome\": \"cannot-start\""), std::string::npos) << rig.report();
    EXPECT_NE(rig.report().find("/proc/zantcomm-state"), std::string::npos) << rig.report();
}

TEST(Unattended, AFullLogFolderIsSaidOnceAndTheRunGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs this as root)";
    Rig rig;
    FullDisk full(rig.dir.file("disk"), {});
    ASSERT_TRUE(full.mounted()) << std::strerror(errno);
    // Made after the mount, which would hide a file created before it. An empty file needs no data
    // page, so it can be created on the full disk; the first line written to it is what fails.
    std::ofstream(rig.dir.file("disk/log")).flush();
    std::string error;
    // Moves the process's log from the Rig's file to the one on the full disk.
    ASSERT_TRUE(run_log_open(rig.dir.file("disk/log"), &error)) << error;
    StderrCaught caught(rig.dir.file("stderr"));
    // Both the run and its child write to the log here, and the complaint must still come only
    // once. The run's status is that of the attempt: a lost log does not spoil a transfer.
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED, [] { run_log("the attempt's own line"); }), EXIT_TRANSFERRED);
    std::string said = caught.text();
    EXPECT_EQ(rig.attempts(), 1);
    EXPECT_EQ(count_of(said, "cannot write the log " + rig.dir.file("disk/log") + ": No space left on device; the run goes on"), 1)
        << said;
}

// systemd's stop reaches the run, not the attempt: the run passes it on, so that the attempt
// hangs up and ends by it (here it asks for the stop itself, then waits for it; SIGALRM would
// end a wait that nothing passed on).
TEST(Unattended, AStopSignalDuringAnAttemptIsPassedOnToIt) {
    Rig rig;
    rig.unattended.retry.retries = 2;
    // getppid() is the test process, where run_unattended is waiting. The child should die of the
    // SIGTERM handed back to it, giving 128 + 15 = 143; the alarm would give 142 instead.
    // EXIT_TRANSFERRED is never reached.
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED, [] {
        alarm(10);
        kill(getppid(), SIGTERM);
        pause();
    }), 128 + SIGTERM);
    EXPECT_EQ(rig.attempts(), 1) << "a stopped run calls no more";
}

// Without its TLS module a binary cannot make the claims file's SHA-256, so the record cannot
// say whether the file went: not dialled unless --resend. The test's own binary, copied where
// no module lies beside it, runs this test again as the inner run.
TEST(Unattended, AClaimsFileWithoutADigestIsNotDialledWithoutResend) {
    // The variable marks the inner run, which makes the real checks and returns; without this
    // branch the copy would copy and start itself again without end.
    if (std::getenv("ZANTCOMM_NO_DIGEST_PROBE") != nullptr) {
        Rig rig;
        EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_FAILED_BEFORE_LINE);
        EXPECT_EQ(rig.attempts(), 0) << "dialled a file the record cannot look up";
        EXPECT_NE(rig.report().find("\"outcome\": \"unchecked\""), std::string::npos) << rig.report();
        // The option says to send whatever the record holds, so the lack of a digest no longer
        // stands in the way.
        rig.unattended.resend = true;
        EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
        EXPECT_EQ(rig.attempts(), 1);
        return;
    }
    ScratchDir dir;
    std::string copy = dir.file("lonely");
    // The pid is written out because /proc/self would mean cp itself once the shell runs it. The
    // filter limits the copy to this one test, and its output goes to a file for the messages
    // below.
    std::string command = "cp /proc/" + std::to_string(getpid()) + "/exe '" + copy + "' && ZANTCOMM_NO_DIGEST_PROBE=1 '" + copy +
                          "' --gtest_filter=Unattended.AClaimsFileWithoutADigestIsNotDialledWithoutResend > '" +
                          dir.file("out") + "' 2>&1";
    // 0 means that the copy was made and the inner run's expectations all held.
    EXPECT_EQ(system(command.c_str()), 0) << read_file(dir.file("out"));
    // Shows that the inner run really was without a digest, and did not refuse for some other
    // reason.
    EXPECT_NE(read_file(dir.file("out")).find("no SHA-256 of the claims file"), std::string::npos)
        << "the inner run had its module: " << read_file(dir.file("out"));
}
