// tests/trust/file_trust_test.cpp — files and folders opened on the descriptor only where their
// owner and root alone could have changed them, on the real file system, with `nobody` as the
// other user where the test may give a file away.
#include "trust/file_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace {
struct Opened {
    std::string why;   // before fd, which is opened with it
    int fd;
    Opened(const std::string& path, const TrustRules& rules = {}, int flags = O_RDONLY)
        : fd(open_trusted(path, flags, rules, &why)) {}
    ~Opened() {
        if (fd >= 0) close(fd);
    }
};

std::string text_of(int fd) {
    char buffer[64];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A folder of the scratch folder's, mode 0700 while the case is built.
std::string made_folder(const ScratchDir& dir, const std::string& name) {
    const std::string folder = dir.file(name);
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    return folder;
}

uid_t nobody_uid() {
    struct passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : NO_OWNER_NAMED;
}
}  // namespace

// Each way a file or a folder on its way may be open to others, and each way it is not.
TEST(FileTrust, OthersWhoCouldChangeTheFileOrAFolderAboveItAreNamedWithTheFix) {
    struct Case {
        const char* name;
        mode_t file, folder;
        const char* refused;   // nullptr: opened
        const char* fix;
    };
    const Case cases[] = {
        {"the owner's alone", 0644, 0755, nullptr, nullptr},
        {"read by the owner only", 0400, 0700, nullptr, nullptr},
        {"written by anyone", 0666, 0755, "/carrier/book may be written by others than its owner and root (mode 0666",
         "chmod go-w "},
        {"written by others, not the group", 0602, 0755, "(mode 0602", "chmod go-w "},
        {"in a folder anyone may write", 0644, 0777, "the folder ", "; chmod go-w "},
        {"in a sticky folder anyone may write", 0644, 01777, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string folder = made_folder(dir, "carrier");
        const std::string path = folder + "/book";
        std::ofstream(path) << "kept";
        ASSERT_EQ(chmod(path.c_str(), c.file), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        Opened opened(path);
        if (c.refused == nullptr) {
            EXPECT_GE(opened.fd, 0) << opened.why;
            EXPECT_EQ(text_of(opened.fd), "kept");
            EXPECT_TRUE(fcntl(opened.fd, F_GETFD) & FD_CLOEXEC);
            continue;
        }
        EXPECT_EQ(opened.fd, TRUST_REFUSED);
        EXPECT_NE(opened.why.find(c.refused), std::string::npos) << opened.why;
        EXPECT_NE(opened.why.find(c.fix), std::string::npos) << opened.why;
    }
}

// A name is what the walk finds on the way: links inside trusted folders lead on; a link that
// others could have placed, a link as the last name, a second name, a FIFO and a folder do not.
TEST(FileTrust, LinksHardLinksAndWhatIsNoFile) {
    ScratchDir dir;
    const std::string kept = made_folder(dir, "kept");
    const std::string open_folder = made_folder(dir, "open");
    const std::string book = kept + "/book";
    std::ofstream(book) << "kept";
    ASSERT_EQ(symlink(kept.c_str(), dir.file("to-kept").c_str()), 0);
    ASSERT_EQ(symlink("kept/../kept", dir.file("relative").c_str()), 0);
    ASSERT_EQ(symlink(book.c_str(), dir.file("book-link").c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), (open_folder + "/to-kept").c_str()), 0);
    ASSERT_EQ(link(book.c_str(), dir.file("second-name").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);

    struct Case {
        const char* name;
        std::string path;
        TrustRules rules;
        int result;   // >= 0: opened
        std::string said;
    };
    TrustRules one_link;
    one_link.one_link = true;
    const Case cases[] = {
        {"through a link in a trusted folder", dir.file("to-kept/book"), {}, 0, ""},
        {"through a relative link and ..", dir.file("relative/book"), {}, 0, ""},
        {"through a link in a folder anyone may write", open_folder + "/to-kept/book", {}, TRUST_REFUSED,
         "the folder " + open_folder + " may be written by others"},
        {"a link as the last name", dir.file("book-link"), {}, TRUST_REFUSED, dir.file("book-link") + " is a symbolic link"},
        {"a second hard link, where one is asked for", book, one_link, TRUST_REFUSED, book + " has 2 hard links"},
        {"a second hard link, where it does not matter", book, {}, 0, ""},
        {"a FIFO, at once and without a writer", dir.file("fifo"), {}, TRUST_REFUSED, " is not a regular file"},
        {"a folder", kept, {}, TRUST_REFUSED, kept + " is a folder, not a file"},
        {"a name that is not there", kept + "/none", {}, TRUST_UNREACHABLE, kept + "/none: No such file"},
        {"a file taken for a folder", book + "/x", {}, TRUST_UNREACHABLE, book + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened opened(c.path, c.rules);
        if (c.result == 0) {
            EXPECT_GE(opened.fd, 0) << opened.why;
            EXPECT_EQ(text_of(opened.fd), "kept");
            continue;
        }
        EXPECT_EQ(opened.fd, c.result);
        EXPECT_NE(opened.why.find(c.said), std::string::npos) << opened.why;
    }
}

TEST(FileTrust, ARelativeNameIsWalkedFromTheRootAndACreatedFileIsTheCallersAlone) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Opened relative("made", {}, O_WRONLY | O_CREAT);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(relative.fd, TRUST_REFUSED) << "the folder the current one is";
    EXPECT_NE(relative.why.find("the folder " + dir.path()), std::string::npos) << relative.why;

    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    Opened made(dir.file("made"), {}, O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_GE(made.fd, 0) << made.why;
    struct stat st{};
    ASSERT_EQ(fstat(made.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fcntl(made.fd, F_GETFL) & O_NONBLOCK, 0) << "the caller did not ask for O_NONBLOCK";
}

TEST(FileTrust, FoldersAreJudgedAsFilesAre) {
    ScratchDir dir;
    const std::string kept = made_folder(dir, "state");
    std::string why;
    int fd = open_trusted_folder(kept, {}, &why);
    ASSERT_GE(fd, 0) << why;
    struct stat st{};
    EXPECT_EQ(fstatat(fd, ".", &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    close(fd);
    ASSERT_EQ(symlink(kept.c_str(), dir.file("state-link").c_str()), 0);
    fd = open_trusted_folder(dir.file("state-link"), {}, &why);
    EXPECT_GE(fd, 0) << "a link in a trusted folder leads on: " << why;
    if (fd >= 0) close(fd);
    ASSERT_EQ(chmod(kept.c_str(), 0757), 0);
    EXPECT_EQ(open_trusted_folder(kept, {}, &why), TRUST_REFUSED);
    EXPECT_NE(why.find("the folder " + kept + " may be written by others"), std::string::npos) << why;
    EXPECT_EQ(open_trusted_folder(dir.file("state-link"), {}, &why), TRUST_REFUSED) << "judged where the link leads";
    EXPECT_EQ(open_trusted_folder(dir.file("none"), {}, &why), TRUST_UNREACHABLE);
}

// `nobody` as the other user: a file or a folder of theirs is refused unless the caller names them.
TEST(FileTrust, AnotherUsersFileOrFolderIsRefusedUnlessTheCallerNamesTheOwner) {
    const uid_t nobody = nobody_uid();
    if (geteuid() != 0 || nobody == NO_OWNER_NAMED)
        GTEST_SKIP() << "giving a file to nobody needs root and a user nobody";
    ScratchDir dir;
    const std::string folder = made_folder(dir, "theirs");
    const std::string path = folder + "/book";
    std::ofstream(path) << "kept";
    ASSERT_EQ(chown(path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    Opened file(path);
    EXPECT_EQ(file.fd, TRUST_REFUSED);
    EXPECT_NE(file.why.find(path + " belongs to nobody, neither you nor root (chown root " + path + ")"),
              std::string::npos) << file.why;
    TrustRules naming_nobody;
    naming_nobody.also_owner = nobody;
    EXPECT_GE(Opened(path, naming_nobody).fd, 0);

    ASSERT_EQ(chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    Opened in_theirs(path);
    EXPECT_EQ(in_theirs.fd, TRUST_REFUSED);
    EXPECT_NE(in_theirs.why.find("the folder " + folder + " belongs to nobody"), std::string::npos) << in_theirs.why;
}

// A group-writable file is the owner's alone only where the group has nobody else in it. The
// user database is the real one as the C library reads it (/etc/passwd and /etc/group), replaced
// in a mount namespace of a child's own, so that each case can say who is in the group.
TEST(FileTrust, AGroupIsTheOwnersOwnOnlyWithNoOtherMember) {
    ScratchDir dir;
    const std::string path = dir.file("book");
    std::ofstream(path) << "kept";
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    struct Case {
        const char* name;
        const char* group_line;    // the owner's primary group, as /etc/group says it
        const char* other_user;    // a further line of /etc/passwd
        bool trusted;
    };
    const Case cases[] = {
        {"a group of one", "me:x:%g:", "", true},
        {"the owner listed as its member", "me:x:%g:me", "", true},
        {"another member listed", "me:x:%g:me,intruder", "", false},
        {"another user's primary group too", "me:x:%g:", "intruder:x:4242:%g::/:/bin/sh\n", false},
        {"a group not named as its owner", "staff:x:%g:", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            if (unshare(CLONE_NEWNS) != 0) _exit(77);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
            auto with_ids = [&](std::string line) {
                for (size_t at; (at = line.find("%g")) != std::string::npos;) line.replace(at, 2, std::to_string(gid));
                return line;
            };
            std::ofstream(dir.file("passwd")) << "me:x:" << uid << ":" << gid << "::/:/bin/sh\n" << with_ids(c.other_user);
            std::ofstream(dir.file("group")) << with_ids(c.group_line) << "\n";
            if (mount(dir.file("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                mount(dir.file("group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                _exit(77);
            std::string why;
            int fd = open_trusted(path, O_RDONLY, {}, &why);
            _exit(fd >= 0 ? 0 : fd == TRUST_REFUSED && why.find("(mode 0660") != std::string::npos ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here (it needs root)";
        EXPECT_EQ(WEXITSTATUS(status), c.trusted ? 0 : 1);
    }
}
