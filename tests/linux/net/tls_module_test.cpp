// tests/linux/net/tls_module_test.cpp — the program's OpenSSL as a module: found beside the
// binary (the build tree), loaded only when asked, and refused, with the reason, when it is
// missing, not a module, or open to change by others.
#include <gtest/gtest.h>

#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"
#include "tls/tls_module.h"

namespace {
// Places module files in scratch folders with a chosen mode, owner, content or link, opens them
// through tls_module_open and checks both the returned pointer and the reason text. Genuine copies
// come from the module next to the running binary, so a refusal can be pinned on the one property
// a test changed. Tests that use the foreign module first put a marker path in
// ZANTCOMM_TEST_MARKER; the marker's absence afterwards shows that its constructor did not run.
std::string beside_this_test() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminator, hence the byte held back above. On failure n is -1 and self
    // becomes empty; rfind then gives npos, npos + 1 wraps to 0, and the result is the bare module
    // file name.
    self[n > 0 ? n : 0] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + TLS_MODULE_FILE;
}

void copy_file(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    // The umask filters the mode a new file gets (022 would turn 0666 into 0644), so the exact
    // bits are set afterwards.
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

TEST(TlsModule, TheBuiltModuleLoadsOnce) {
    std::string error;
    const TlsModule* module = tls_module(&error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module, tls_module(nullptr));
}

TEST(TlsModule, OneThatCannotBeTrustedOrIsNoneIsRefusedWithTheReason) {
    ScratchDir dir;
    struct Case { const char* name; mode_t mode; bool real; const char* reason; };
    // Mode 0 means no file is created; real chooses between a copy of the module and plain text.
    // The text file has mode 0644, so its write bits cannot be what refuses it.
    const Case cases[] = {
        {"missing.so", 0, false, "No such file"},
        {"open.so", 0666, true, "may be written by others"},
        {"group.so", 0664, true, "may be written by others"},
        {"text.so", 0644, false, "is not the one built with this zantcomm"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        if (c.mode != 0 && c.real) copy_file(beside_this_test(), path, c.mode);
        if (c.mode != 0 && !c.real) {
            std::ofstream(path) << "not a shared object\n";
            chmod(path.c_str(), c.mode);
        }
        std::string error;
        EXPECT_EQ(tls_module_open(path, &error), nullptr) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    // The control case: the same copy with mode 0755 opens, so copying alone does not cause the
    // refusals above.
    std::string kept = dir.file("kept.so");
    copy_file(beside_this_test(), kept, 0755);
    std::string error;
    EXPECT_NE(tls_module_open(kept, &error), nullptr) << error;
}

bool marked(const std::string& marker) { return access(marker.c_str(), F_OK) == 0; }

// Gives another uid only when running as root and the account exists; a result equal to geteuid()
// tells callers that no second user is available.
uid_t nobody_or_me() {
    struct passwd* nobody = getpwnam("nobody");
    return geteuid() == 0 && nobody != nullptr ? nobody->pw_uid : geteuid();
}

// Another build's module and a stranger's: refused from the file alone, so that the stranger's
// constructor never runs.
TEST(TlsModule, AModuleOfAnotherBuildIsRefusedBeforeAnyOfItsCodeRuns) {
    ScratchDir dir;
    const std::string marker = dir.file("marker");
    setenv("ZANTCOMM_TEST_MARKER", marker.c_str(), 1);
    // Separate folders let both files carry the same name, so the name cannot be what tells them
    // apart.
    const std::string other = dir.file("other/zantcomm-tls.so"), foreign = dir.file("foreign/zantcomm-tls.so");
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("foreign").c_str(), 0755), 0);
    copy_file(OTHER_VERSION_MODULE, other, 0755);
    copy_file(FOREIGN_MODULE, foreign, 0755);
    std::string error;
    EXPECT_EQ(tls_module_open(other, &error), nullptr);
    EXPECT_EQ(error.find("the TLS module " + other + " is not the one built with this zantcomm "), 0u) << error;
    EXPECT_NE(error.find("; it was not loaded"), std::string::npos) << error;
    EXPECT_EQ(tls_module_open(foreign, &error), nullptr);
    EXPECT_NE(error.find(" is not the one built with this zantcomm"), std::string::npos) << error;
    EXPECT_FALSE(marked(marker)) << "the foreign module's constructor ran";
}

TEST(TlsModule, AModuleOfAnotherUserIsRefused) {
    if (nobody_or_me() == geteuid()) GTEST_SKIP() << "giving the module to another user needs root";
    ScratchDir dir;
    std::string error;
    const std::string theirs = dir.file("kept.so");
    copy_file(beside_this_test(), theirs, 0755);
    // A gid of -1 leaves the group alone; only the owner changes.
    ASSERT_EQ(chown(theirs.c_str(), nobody_or_me(), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(tls_module_open(theirs, &error), nullptr);
    EXPECT_NE(error.find(theirs + " belongs to nobody, neither you nor root"), std::string::npos) << error;
}

// Another user (nobody, where the test runs as root) swaps links between the real module and a
// stranger's over zantcomm-tls.so while the loader opens it, in a folder anyone may write and in
// a sticky one: the stranger's code never runs, and the folder or the link is named.
TEST(TlsModule, LinksSwappedWhileTheModuleIsOpenedNeverLoadTheOtherModule) {
    constexpr int TRIES = 200;
    for (mode_t mode : {01777, 0777}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        // The swapper may run as another user, who needs search permission here to reach the
        // shared folder.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string marker = dir.file("marker");
        setenv("ZANTCOMM_TEST_MARKER", marker.c_str(), 1);
        const std::string shared = dir.file("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        const std::string module = shared + "/" + TLS_MODULE_FILE;
        const std::string good = beside_this_test();
        pid_t swapper = fork();
        ASSERT_GE(swapper, 0);
        if (swapper == 0) {
            if (setuid(nobody_or_me()) != 0) _exit(1);
            const std::string next = shared + "/next";
            for (unsigned i = 0;; ++i) {
                unlink(next.c_str());
                // symlink cannot replace an existing name, but rename does so atomically: after
                // the first pass module always exists, pointing to the real file on even i and the
                // foreign one on odd.
                if (symlink(i % 2 == 0 ? good.c_str() : FOREIGN_MODULE, next.c_str()) == 0) rename(next.c_str(), module.c_str());
            }
        }
        struct stat st{};
        for (int wait = 0; wait < 5000 && lstat(module.c_str(), &st) != 0; ++wait) usleep(1000);   // the swapper has begun
        int refused_by_name = 0;
        for (int i = 0; i < TRIES; ++i) {
            std::string error;
            // Even a link to the genuine module must be refused here.
            EXPECT_EQ(tls_module_open(module, &error), nullptr);
            if (error.find("the folder " + shared) != std::string::npos || error.find(module + " is a symbolic link") != std::string::npos)
                ++refused_by_name;
        }
        kill(swapper, SIGKILL);
        // Reaping the swapper ensures it has stopped making links before the scratch folder goes
        // away.
        waitpid(swapper, nullptr, 0);
        EXPECT_FALSE(marked(marker)) << "the foreign module's constructor ran";
        EXPECT_GT(refused_by_name, 0);
    }
}
}  // namespace
