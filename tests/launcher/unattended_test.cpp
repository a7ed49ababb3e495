// tests/launcher/unattended_test.cpp — the run around the runs, with attempts that are real child
// processes (each writes a report and exits with a status, as a whole run would) and waits of
// 0 s: a file already sent is not dialled unless --resend, the lock turns a second run away
// without touching the first one's report, the retries' attempts are all in the report, and
// a transfer is recorded, a failure not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "launcher/launcher.h"
#include "launcher/sha256.h"
#include "launcher/unattended/unattended.h"
#include "platform/sim/sim_files.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"

namespace {
const std::string CLAIMS = "CLAIM ONE\r\nCLAIM TWO\r\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sha256_of(const std::string& bytes) {
    Sha256 hash;
    hash.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return hash.hex();
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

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
        unattended.retry.wait_seconds = 0;
        std::string error;
        EXPECT_TRUE(run_log_open(dir.file("log"), &error)) << error;
    }
    // Each attempt, in its child process: a mark that it ran, its report, then `status`.
    int run(int status) {
        std::string marks = dir.file("attempts");
        return run_unattended(unattended, launcher, files, ports, [marks, status](const LauncherOptions& o) {
            std::ofstream(marks, std::ios::app) << "called\n";
            std::string report = "{\n  \"outcome\": \"attempt\",\n  \"exit_status\": " + std::to_string(status) + "\n}\n";
            ssize_t ignored = write(o.report_fd, report.data(), report.size());
            (void)ignored;
            _exit(status);
        });
    }
    int attempts() { return count_of(read_file(dir.file("attempts")), "called"); }
    std::string report() { return read_file(dir.file("report.json")); }
    std::string log() { return read_file(dir.file("log")); }
};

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
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 0) << "dialled a file already sent";
    EXPECT_NE(rig.report().find("\"outcome\": \"already-sent\""), std::string::npos) << rig.report();
    EXPECT_NE(rig.report().find("\"message\": \"already sent on 2026-12-23T21:30:12.500Z\""), std::string::npos);
    EXPECT_NE(rig.report().find("\"attempts\": []"), std::string::npos);
    EXPECT_NE(rig.log().find("already sent on 2026-12-23T21:30:12.500Z"), std::string::npos) << rig.log();

    rig.unattended.resend = true;
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 1);
}

TEST(Unattended, AnotherFileOrADamagedRecordIsDialled) {
    Rig rig;
    record_sent(rig, "SOMETHING ELSE\r\n");
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 1);
    std::ofstream(rig.launcher.state_dir + "/" + SENT_RECORD_FILE) << "not a record\n";
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
    EXPECT_EQ(rig.attempts(), 2);
    EXPECT_NE(rig.log().find("the record of files sent is damaged"), std::string::npos) << rig.log();
}

TEST(Unattended, ASecondRunIsTurnedAwayAndLeavesTheFirstOnesReportAlone) {
    Rig rig;
    std::string error;
    ASSERT_TRUE(state_dir_make(rig.launcher.state_dir, &error)) << error;
    int held = -1;
    std::string holder;
    ASSERT_EQ(run_lock_take(rig.launcher.state_dir, &held, &holder), 1) << holder;
    std::ofstream(rig.launcher.report_path) << "the first run's";
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_LOCKED);
    EXPECT_EQ(rig.attempts(), 0);
    EXPECT_EQ(rig.report(), "the first run's");
    EXPECT_NE(rig.log().find("another unattended run holds the lock (pid " + std::to_string(getpid())), std::string::npos)
        << rig.log();
    close(held);
    EXPECT_EQ(rig.run(EXIT_TRANSFERRED), EXIT_TRANSFERRED);
}

TEST(Unattended, EveryAttemptIsARunOfItsOwnAndInTheReport) {
    Rig rig;
    rig.unattended.retry.retries = 2;
    EXPECT_EQ(rig.run(EXIT_FAILED_ON_LINE), EXIT_FAILED_ON_LINE);
    EXPECT_EQ(rig.attempts(), 3);
    EXPECT_EQ(count_of(rig.report(), "\"exit_status\": 3"), 4) << "the top level and three attempts: " << rig.report();
    EXPECT_EQ(count_of(rig.log(), "attempt ended with status 3"), 3);
    Rig before_the_line;
    before_the_line.unattended.retry.retries = 2;
    EXPECT_EQ(before_the_line.run(EXIT_FAILED_BEFORE_LINE), EXIT_FAILED_BEFORE_LINE);
    EXPECT_EQ(before_the_line.attempts(), 1);
}

TEST(Unattended, ATransferIsRecordedAFailureNot) {
    ScratchDir dir;
    RunRecord record;
    record.claims.read = true;
    record.claims.sha256 = std::string(64, 'e');
    record.claims.size = 22;
    record.claims.claims = 2;
    record.port = 2;
    record.target = "/dev/ttyUSB0";
    std::string error;
    record.outcome.kind = OutcomeClass::failed_on_line;
    ASSERT_TRUE(record_transfer(record, dir.file("state"), &error)) << error;
    EXPECT_TRUE(sent_record_load(dir.file("state")).transfers.empty());
    record.outcome.kind = OutcomeClass::transferred;
    ASSERT_TRUE(record_transfer(record, dir.file("state"), &error)) << error;
    record.claims.sha256.clear();   // no digest: never a line the record could not read back
    EXPECT_FALSE(record_transfer(record, dir.file("state"), &error));
    SentRecord sent = sent_record_load(dir.file("state"));
    EXPECT_EQ(sent.damage, "");
    ASSERT_EQ(sent.transfers.size(), 1u);
    EXPECT_EQ(sent.transfers[0].port, 2);
    EXPECT_EQ(sent.transfers[0].target, "/dev/ttyUSB0");
}

TEST(RunLog, AppendedPrivateNeverThroughALinkAndPlainText) {
    ScratchDir dir;
    std::ofstream(dir.file("log")) << "yesterday's line\n";
    chmod(dir.file("log").c_str(), 0644);
    std::string error;
    ASSERT_TRUE(run_log_open(dir.file("log"), &error)) << error;
    run_log("status %d: %s", 1, "Dialing in progress...\x1b[2J");
    std::string text = read_file(dir.file("log"));
    EXPECT_EQ(text.rfind("yesterday's line\n20", 0), 0u) << "appended: " << text;
    EXPECT_NE(text.find("Z status 1: Dialing in progress...?[2J\n"), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(stat(dir.file("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("linked").c_str()), 0);
    EXPECT_FALSE(run_log_open(dir.file("linked"), &error));
    EXPECT_EQ(error, "is a symbolic link");
    EXPECT_FALSE(run_log_open(dir.path(), &error)) << "a directory";
    EXPECT_EQ(access(dir.file("elsewhere").c_str(), F_OK), -1);
}
