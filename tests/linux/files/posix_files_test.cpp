// tests/linux/files/posix_files_test.cpp — DOS names on a Linux directory tree, reads, and errno as
// DOS's device errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/files/posix_files.h"

namespace {
// Gives each test a fresh directory tree that is both drive D and the current directory, so a name
// with a drive and one without can reach the same files. The current directory belongs to the
// process, so TearDown has to put it back.
class PosixFilesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it made over the X's, so the pattern must be an array and not a
        // string literal.
        char pattern[] = "/tmp/zantcomm-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        mkdir((root_ + "/Claims").c_str(), 0700);
        write_file("/ZANTCOMM.CFG", "config");
        write_file("/Claims/today.txt", "claims");
        write_file("/Claims/Mixed.Txt", "mixed");
        // The drive is mapped by a small letter and used below as both D: and d:, so the letter's
        // case must not matter.
        files_.map_drive('d', root_);
        // With a null buffer getcwd allocates the string itself, and TearDown frees it.
        saved_cwd_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        // The process leaves the tree before it is removed, and needs the saved path for that, so
        // the free comes after.
        ASSERT_EQ(chdir(saved_cwd_), 0);
        free(saved_cwd_);
        std::string command = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void write_file(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ + name, std::ios::binary) << bytes;
    }
    // Any result of open other than FS_OK reads as "<not found>", so the cases do not tell the
    // reasons apart. One read of 64 bytes is enough for the short contents used here; a longer
    // file would come back cut.
    std::string read_whole(const char* dos_name) {
        int file = -1;
        DeviceError error;
        if (files_.open(dos_name, &file, &error) != FS_OK) return "<not found>";
        uint8_t buffer[64];
        int n = files_.read(file, buffer, sizeof buffer, &error);
        files_.close(file);
        return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }

    std::string root_;
    char* saved_cwd_ = nullptr;
    PosixFiles files_;
};

TEST_F(PosixFilesTest, NamesAsDosUsersWriteThem) {
    struct Case { const char* dos_name; const char* content; };
    const std::vector<Case> cases = {
        {"ZANTCOMM.CFG", "config"},
        {"zantcomm.cfg", "config"},                 // no exact match: case-insensitive
        {"CLAIMS\\TODAY.TXT", "claims"},            // backslashes, each part matched
        {"Claims/today.txt", "claims"},
        {"D:\\CLAIMS\\MIXED.TXT", "mixed"},         // a mapped drive
        {"d:claims\\mixed.txt", "mixed"},           // a drive without its root
        {"E:\\ZANTCOMM.CFG", "<not found>"},        // an unmapped drive
        {"MISSING.CFG", "<not found>"},
        {"CLAIMS", "<not found>"},                  // a directory is no file
        {"", "<not found>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dos_name);
        EXPECT_EQ(read_whole(c.dos_name), c.content);
    }
}

// A drive is a directory and nothing above it; a name names a file and nothing else, so that a
// FIFO planted under it cannot hold the run.
TEST_F(PosixFilesTest, StaysInsideTheDriveAndOpensOnlyFiles) {
    // Drive E begins one level below the tree's root, so ZANTCOMM.CFG lies just above it and shows
    // whether ".." can climb out.
    files_.map_drive('E', root_ + "/Claims");
    files_.map_drive('F', "/dev");
    // Opening a FIFO in the usual way waits until the other end is opened, and nobody opens it
    // here: a wrong open would hang this test and not just fail it.
    ASSERT_EQ(mkfifo((root_ + "/PIPE.TXT").c_str(), 0600), 0);
    ASSERT_EQ(symlink((root_ + "/ZANTCOMM.CFG").c_str(), (root_ + "/Claims/link.cfg").c_str()), 0);
    struct Case { const char* dos_name; const char* content; };
    // In the second case both ".." parts stay at the root of E, which is Claims, so TODAY.TXT is
    // found there as today.txt.
    const std::vector<Case> cases = {
        {"E:\\..\\ZANTCOMM.CFG", "<not found>"},    // not the file above the drive
        {"E:\\..\\..\\TODAY.TXT", "claims"},         // ".." at the root stays there
        {"E:..\\TODAY.TXT", "claims"},
        {"E:\\.\\SUB\\..\\TODAY.TXT", "<not found>"},   // a missing part is missing, even undone
        {"E:\\LINK.CFG", "config"},                  // a link the owner of the drive made is followed
        {"..\\" , "<not found>"},
        {"PIPE.TXT", "<not found>"},                 // a FIFO: refused at once, never waited on
        {"F:\\NULL", "<not found>"},                 // a device
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dos_name);
        EXPECT_EQ(read_whole(c.dos_name), c.content);
    }
}

TEST_F(PosixFilesTest, OutputFilesAreCreatedWithoutFollowingAnything) {
    std::string error;
    const std::string target = root_ + "/precious";
    // The content is 7 bytes long, which is the size checked after the refusals: an open that
    // followed the link and truncated would leave 0.
    write_file("/precious", "keep me");
    chmod(target.c_str(), 0644);
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/trap").c_str()), 0);
    EXPECT_EQ(create_output_file(root_ + "/trap", 0600, &error), -1);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    // A FIFO opened for writing would wait for a reader, so the call must come back with an error
    // instead.
    EXPECT_EQ(create_output_file(root_ + "/fifo", 0600, &error), -1) << "a FIFO nobody reads";
    EXPECT_EQ(create_output_file("/dev/null", 0600, &error), -1) << "a device";
    EXPECT_EQ(error, "not a regular file");
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7) << "the link's target was not touched";
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The mode in the call counts only for a file it creates. This one has 0644 already and keeps
    // it, while the new file further down gets 0600.
    int fd = create_output_file(target, 0600, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "an existing file is emptied";
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "and keeps its mode: it is not ours";
    fd = create_output_file(root_ + "/new", 0600, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    ASSERT_EQ(stat((root_ + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// SetUp made the name in capitals, so the tree now holds two names that differ only in case. An
// exact match is taken first. ZantComm.Cfg matches neither exactly, and capitals sort before small
// letters, so it gets "config".
TEST_F(PosixFilesTest, ExactNameWinsOverOthersDifferingInCase) {
    write_file("/zantcomm.cfg", "lower");
    EXPECT_EQ(read_whole("ZANTCOMM.CFG"), "config");
    EXPECT_EQ(read_whole("zantcomm.cfg"), "lower");
    EXPECT_EQ(read_whole("ZantComm.Cfg"), "config");   // of several, the first in name order
}

TEST_F(PosixFilesTest, ReadsToTheCountThenTheEnd) {
    // 1000 bytes and 3 more make 1003: a full read of 512, then the remaining 491, whose last
    // byte, at index 490, is the Ctrl-Z.
    write_file("/BIG.DAT", std::string(1000, 'x') + "\r\n\x1a");
    int file = -1;
    DeviceError error;
    ASSERT_EQ(files_.open("BIG.DAT", &file, &error), FS_OK);
    uint8_t buffer[512];
    EXPECT_EQ(files_.read(file, buffer, 512, &error), 512);
    EXPECT_EQ(files_.read(file, buffer, 512, &error), 491);   // untranslated: CR, LF and Ctrl-Z kept
    EXPECT_EQ(buffer[490], 0x1a);
    // The end of the file is a read of 0 bytes, not an error.
    EXPECT_EQ(files_.read(file, buffer, 512, &error), 0);
    files_.close(file);
}

TEST_F(PosixFilesTest, DriveOfTheError) {
    std::string path;
    // Starts at a number that is not expected from either call, so the check shows that resolve
    // has set it. Drives count from 0 for A, which makes C 2 and D 3.
    uint8_t drive = 99;
    ASSERT_TRUE(files_.resolve("D:\\ZANTCOMM.CFG", &path, &drive));
    EXPECT_EQ(drive, 3);
    EXPECT_EQ(path, root_ + "/ZANTCOMM.CFG");
    ASSERT_TRUE(files_.resolve("ZANTCOMM.CFG", &path, &drive));
    EXPECT_EQ(drive, 2);   // no drive letter: the current drive, C
}

// An errno is either a device error with a DOS code or an ordinary failure, for which the function
// returns false. The direction matters: EIO is 11 on a read and 12 otherwise, and EOVERFLOW is a
// device error on a read alone.
TEST(DeviceErrors, ErrnoToDos) {
    struct Case { int error_number; bool reading; bool device; uint8_t code; };
    const std::vector<Case> cases = {
        {ENOENT, false, false, 0}, {EACCES, false, false, 0}, {ENOTDIR, false, false, 0},
        {EIO, true, true, 11}, {EIO, false, true, 12}, {ENOMEDIUM, false, true, 2},
        {ENXIO, true, true, 2}, {ENODEV, false, true, 2}, {EMEDIUMTYPE, false, true, 7},
        {EOVERFLOW, true, true, 12}, {EOVERFLOW, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_number);
        uint8_t code = 0;
        EXPECT_EQ(device_error_for(c.error_number, c.reading, &code), c.device);
        // The 0 in the cases that are no device error only fills the column, so the code is
        // compared just where there is one.
        if (c.device) {
            EXPECT_EQ(code, c.code);
        }
    }
}
}  // namespace
