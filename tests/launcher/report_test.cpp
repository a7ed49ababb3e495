// tests/launcher/report_test.cpp — the report file: created 0600, a regular file only, never
// through a symbolic link; its JSON holds the outcome and counts, never claim text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "launcher/report.h"
#include "support/scratch_dir.h"

namespace {
// Checks the report in two halves: which paths report_open accepts and what report_write leaves on
// disk, then the text report_json makes of a record. The file test compares the bytes on disk,
// fetched by read_all, with report_json of the same record, so the exact layout is stated nowhere.
// The JSON tests touch no file; they fill in records by hand and look for fragments of the text.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReportFile, OnlyARegularFileOfOurOwnAndNeverThroughALink) {
    ScratchDir dir;
    std::string error;

    const std::string old_file = dir.file("old.json");
    std::ofstream(old_file) << "an earlier report, longer than the new one will be, and world-readable";
    // Set wide open on purpose: the 0600 found below shows that the mode is tightened on a file
    // that already exists, not only on a new one.
    chmod(old_file.c_str(), 0644);
    int fd = report_open(old_file, &error);
    ASSERT_GE(fd, 0) << error;
    RunRecord record;
    ASSERT_TRUE(report_write(fd, record, &error)) << error;
    struct stat st{};
    ASSERT_EQ(stat(old_file.c_str(), &st), 0);
    // The mask drops the file-type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_all(old_file), report_json(record)) << "emptied first";

    const std::string target = dir.file("target");
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    EXPECT_LT(report_open(dir.file("link"), &error), 0);
    // Refusing is not enough: an open that followed the link and emptied the target before failing
    // would show here.
    EXPECT_EQ(read_all(target), "keep");

    // Opening a FIFO for writing normally blocks until a reader comes, and there is none here, so
    // a plain open would hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_LT(report_open(dir.file("fifo"), &error), 0) << "a FIFO neither holds the start up nor takes the report";
    EXPECT_LT(report_open(dir.path(), &error), 0);
}

TEST(ReportJson, TheOutcomeCountsAndFileButNoClaimText) {
    RunRecord record;
    record.outcome.keyword = "transferred";
    record.outcome.said = "File Transferred.";
    record.outcome.acknowledged = 12;
    record.outcome.naks = 3;
    record.outcome.invalid_answers = 1;
    record.exit_status = 0;
    // Seconds and nanoseconds: 5000000 ns is 5 ms, printed as ".005Z". The end, 41 s later at 250
    // ms, fits the 41.245 seconds given below.
    record.started = {1798000000, 5000000};
    record.ended = {1798000041, 250000000};
    record.seconds = 41.245;
    // The name is D:\TODAY\"Q".TXT; in the JSON each backslash and each quote gets a backslash of
    // its own.
    record.claims_name = "D:\\TODAY\\\"Q\".TXT";
    record.claims.read = true;
    record.claims.size = 1188;
    record.claims.sha256 = std::string(64, 'a');
    record.claims.claims = 12;
    record.port = 2;
    record.target = "/dev/ttyUSB0";
    const std::string json = report_json(record);
    for (const char* expected : {"\"outcome\": \"transferred\"", "\"exit_status\": 0", "\"claims_acknowledged\": 12",
                                 "\"claims_in_file\": 12", "\"naks\": 3", "\"invalid_answers\": 1",
                                 "\"started\": \"2026-12-23T04:26:40.005Z\"", "\"seconds\": 41.245",
                                 "\"name\": \"D:\\\\TODAY\\\\\\\"Q\\\".TXT\"", "\"size\": 1188",
                                 "\"port\": \"COM2\"", "\"target\": \"/dev/ttyUSB0\""})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << " in\n" << json;

    // A record left at its defaults: a missing claims file and port are written as null, not as
    // empty text, and the transfer time keeps its three decimals.
    RunRecord unconfigured;
    EXPECT_NE(report_json(unconfigured).find("\"transfer_seconds\": 0.000"), std::string::npos);
    const std::string bare = report_json(unconfigured);
    EXPECT_NE(bare.find("\"claims_file\": null"), std::string::npos) << bare;
    EXPECT_NE(bare.find("\"port\": null"), std::string::npos) << bare;
}
TEST(ReportJson, TextsAreWrittenAsTheCharactersTheyAre) {
    struct Case {
        const char* name;
        std::string claims_name, target, expected;
    };
    // The two texts are read differently: the claims name as code page 437, where each byte is a
    // character, and the target as UTF-8, where a byte that fits no character becomes U+FFFD. The
    // overlong pair C0 AF gives two replacements, one for each byte.
    const Case cases[] = {
        {"a DOS name in code page 437", "C:\\FACTUR\x82.TXT", "sim", "\"name\": \"C:\\\\FACTUR\u00e9.TXT\""},
        {"a box line and a control byte", "\xC4\x01", "sim", "\"name\": \"\u2500\\u0001\""},
        {"a target in UTF-8 as it is", "A.TXT", "/dev/serial/by-id/caf\u00e9", "\"target\": \"/dev/serial/by-id/caf\u00e9\""},
        {"a target's stray byte replaced", "A.TXT", "/dev/tty\xE9", "\"target\": \"/dev/tty\\ufffd\""},
        {"an overlong form is no character", "A.TXT", "/dev/\xC0\xAF", "\"target\": \"/dev/\\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord record;
        record.claims_name = c.claims_name;
        record.port = 1;
        record.target = c.target;
        const std::string json = report_json(record);
        EXPECT_NE(json.find(c.expected), std::string::npos) << json;
    }
}
}  // namespace
