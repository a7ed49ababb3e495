// tests/linux/net/tls_module_test.cpp — the program's OpenSSL as a module: found beside the
// binary (the build tree), loaded only when asked, and refused, with the reason, when it is
// missing, not a module, or open to change by others.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"
#include "tls/tls_module.h"

namespace {
// Opens the TLS module built beside the test binary and checks which files are accepted as one.
// The module's path comes from the target of /proc/self/exe, so the working directory does not
// matter; readlink adds no terminator, hence the byte kept free for it. Copies of that module
// under chosen permission bits, and a text file, then go through tls_module_open, while tls_module
// is asked twice and must give the same pointer.
std::string beside_this_test() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + TLS_MODULE_FILE;
}

// The mode is set by chmod after the stream is closed, and the umask does not cut it down: 0666
// must really leave the file writable by others.
void copy_file(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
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
    const Case cases[] = {
        {"missing.so", 0, false, "No such file"},
        {"open.so", 0666, true, "may be written by others"},
        {"group.so", 0664, true, "may be written by others"},
        {"text.so", 0644, false, "cannot be loaded"},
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
    // The same bytes at 0755 load, so the refusals of open.so and group.so above come from their
    // permission bits and not from having been copied.
    std::string kept = dir.file("kept.so");
    copy_file(beside_this_test(), kept, 0755);
    std::string error;
    EXPECT_NE(tls_module_open(kept, &error), nullptr) << error;
}
}  // namespace
