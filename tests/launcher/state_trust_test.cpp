// tests/launcher/state_trust_test.cpp — the state folder, `sent`, `lock` and the log judged as
// files another user could have changed: the other user is `nobody` (as root; where the tests
// run as someone else, the cases that need a chown skip, saying so).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "launcher/launcher.h"
#include "launcher/unattended/state_trust.h"
#include "launcher/unattended/unattended.h"
#include "trust/file_trust.h"
#include "platform/sim/sim_files.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"

namespace {
// Plants one fault of owner, mode or link count and checks that the launcher refuses the path, in
// words that carry the remedy. The first test takes FILE_FAULTS straight to open_state_file; the
// second goes a layer up, to the calls that open the log, load and extend the record and take the
// lock; the third sends a whole run_unattended against a spoiled state folder, then asks
// check_unattended about the same folder. The table cases each build a sound setting in their own
// ScratchDir before the fault goes in, so a refusal can be put down to that fault alone.
uid_t nobody() {
    struct passwd* user = getpwnam("nobody");
    // Where the password database has no such user, 65534 is used, so chown still gets an id that
    // is not root's.
    return user != nullptr ? user->pw_uid : static_cast<uid_t>(65534);
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A path that
// stat cannot read gives 0, as `st` starts zeroed.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// One way to spoil a sound file. `says` is a fragment, not the whole message, since the path in it
// differs from run to run.
struct Fault {
    const char* name;
    bool needs_root;          // a chown to another user
    std::function<void(const std::string& file)> plant;
    const char* says;
};

// A group of -1 tells chown to leave the group alone, so only the owner changes. Mode 0620 gives a
// write bit to the group and nothing to others, so the group's bit must be enough by itself. The
// hard link leaves owner and mode right and only raises the link count to 2.
const Fault FILE_FAULTS[] = {
    {"owned by nobody", true, [](const std::string& f) { (void)!chown(f.c_str(), nobody(), static_cast<gid_t>(-1)); },
     "neither you nor root (chown "},
    {"writable by others", false, [](const std::string& f) { chmod(f.c_str(), 0666); }, "(mode 0666; chmod go-w "},
    {"writable by its group", false, [](const std::string& f) { chmod(f.c_str(), 0620); }, "(mode 0620; chmod go-w "},
    {"a second hard link", false, [](const std::string& f) { (void)!link(f.c_str(), (f + ".other").c_str()); },
     "has 2 hard links"},
};
}  // namespace

TEST(StateTrust, AFileAnotherUserMayChangeIsRefusedWithItsFix) {
    for (const Fault& fault : FILE_FAULTS) {
        SCOPED_TRACE(fault.name);
        // Leaves out this case only: GTEST_SKIP would return from the test and lose the mode and
        // link cases too.
        if (fault.needs_root && geteuid() != 0) {
            std::printf("skipped: %s needs root to chown the file to nobody\n", fault.name);
            continue;
        }
        ScratchDir dir;
        std::string file = dir.file("sent");
        std::ofstream(file) << "x";
        // Sets the mode whatever the umask was, so the planted fault is the only one.
        chmod(file.c_str(), 0600);
        fault.plant(file);
        // Taken after the plant, which may itself have changed the mode: 0666 in one case, still
        // 0600 in the hard link's.
        mode_t before = mode_of(file);
        std::string why;
        EXPECT_EQ(open_state_file(file, O_RDONLY, &why), TRUST_REFUSED);
        // rfind with position 0 can match only at the start, so 0 means that the message begins
        // with the path.
        EXPECT_EQ(why.rfind(file, 0), 0u) << why;
        EXPECT_NE(why.find(fault.says), std::string::npos) << why;
        EXPECT_EQ(mode_of(file), before) << "a file it did not create keeps its mode";
    }
    // The counterpart: a function that refused every file would pass the loop above, but not this.
    ScratchDir dir;
    std::ofstream(dir.file("mine")) << "x";
    chmod(dir.file("mine").c_str(), 0644);
    std::string why;
    int fd = open_state_file(dir.file("mine"), O_RDONLY, &why);
    EXPECT_GE(fd, 0) << why << ": readable by others, written by its owner alone";
    if (fd >= 0) close(fd);
}

// The log, the record and the lock each refuse such a file, and the log's mode is left alone.
TEST(StateTrust, TheLogTheRecordAndTheLockRefuseAnotherUsersFile) {
    ScratchDir dir;
    std::string error;
    std::ofstream(dir.file("log")) << "another user's\n";
    chmod(dir.file("log").c_str(), 0666);
    // Starts false, so that true can only come from the call: a refusal for trust is told apart
    // from other failures to open.
    bool untrusted = false;
    EXPECT_FALSE(run_log_open(dir.file("log"), &error, &untrusted));
    EXPECT_TRUE(untrusted) << error;
    EXPECT_EQ(mode_of(dir.file("log")), 0666u);
    EXPECT_EQ(std::ifstream(dir.file("log")).rdbuf()->in_avail() > 0, true);

    // The folder itself is made sound, so the refusals below must come from the files in it.
    std::string state = dir.file("state");
    ASSERT_TRUE(state_dir_make(state, &error)) << error;
    // A header with no transfers under it: the content is in order and the mode alone is at fault.
    std::ofstream(state + "/" + SENT_RECORD_FILE) << SENT_RECORD_HEADER << "\n";
    chmod((state + "/" + SENT_RECORD_FILE).c_str(), 0666);
    SentRecord record = sent_record_load(state);
    EXPECT_NE(record.untrusted.find("chmod go-w"), std::string::npos) << record.untrusted;
    // Filled with well-formed values, so that sent_record_add has the file's mode to object to and
    // not the transfer.
    SentTransfer t;
    t.sha256 = std::string(64, 'a');
    t.time = "2026-12-24T22:00:03.120Z";
    t.port = 1;
    t.target = "sim:clean";
    EXPECT_FALSE(sent_record_add(state, t, &error));
    EXPECT_NE(error.find("chmod go-w"), std::string::npos) << error;

    std::ofstream(state + "/" + RUN_LOCK_FILE) << "";
    chmod((state + "/" + RUN_LOCK_FILE).c_str(), 0622);
    int fd = -1;
    std::string holder;
    // A lock taken gives 1; -2 is the refusal of the file itself, and `holder` then carries the
    // reason.
    EXPECT_EQ(run_lock_take(state, &fd, &holder), -2);
    EXPECT_NE(holder.find("chmod go-w"), std::string::npos) << holder;
}

// Another user's hand on the folder or the record: the run exits 77, names the path and the fix,
// and never dials; --check says the same as a FAIL.
TEST(StateTrust, AnUnattendedRunWithAnotherUsersStateIsNeverDialled) {
    // Like Fault, but `plant` gets the state folder, so it can spoil the folder or put a spoiled
    // record into it.
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const std::string& state)> plant;
        const char* says;
    } cases[] = {
        {"a state folder of mode 0777", false, [](const std::string& s) { chmod(s.c_str(), 0777); }, "chmod go-w "},
        {"a state folder owned by nobody", true,
         [](const std::string& s) { (void)!chown(s.c_str(), nobody(), static_cast<gid_t>(-1)); }, "neither you nor root"},
        {"a record owned by nobody", true,
         [](const std::string& s) {
             std::string sent = s + "/" + SENT_RECORD_FILE;
             std::ofstream(sent) << SENT_RECORD_HEADER << "\n";
             // Private before it changes hands, so the owner is the only thing wrong.
             chmod(sent.c_str(), 0600);
             (void)!chown(sent.c_str(), nobody(), static_cast<gid_t>(-1));
         },
         "neither you nor root (chown "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped: %s needs root to chown to nobody\n", c.name);
            continue;
        }
        ScratchDir dir;
        SimFiles files;
        files.add("ZANTCOMM.CFG", config_record());
        files.add("CLAIMS.TXT", "CLAIM ONE\r\n");
        ComPorts ports;
        // Every port gets a simulated target, so whichever one the configuration picks can be
        // dialled.
        for (int com = 0; com < COM_PORTS; ++com) ports.text[com] = "sim:clean";
        LauncherOptions launcher;
        launcher.unattended = true;
        launcher.state_dir = dir.file("state");
        launcher.report_path = dir.file("report.json");
        UnattendedOptions unattended;
        std::string error;
        ASSERT_TRUE(run_log_open(dir.file("log"), &error)) << error;
        ASSERT_TRUE(state_dir_make(launcher.state_dir, &error)) << error;
        // Comes after the log is open and the folder made, as both steps must succeed on sound
        // paths first.
        c.plant(launcher.state_dir);
        // The attempt would run in a child process, whose variables the test cannot see, so a file
        // has to tell of it.
        std::string marks = dir.file("dialled");
        int status = run_unattended(unattended, launcher, files, ports, [marks](const LauncherOptions&) {
            std::ofstream(marks) << "dialled";
            _exit(0);
        });
        EXPECT_EQ(status, EXIT_NOPERM);
        EXPECT_NE(access(marks.c_str(), F_OK), 0) << "dialled";
        std::ifstream report(launcher.report_path);
        std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("\"outcome\": \"not-trusted\""), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        bool failed = false;
        // One failed finding with the expected words is enough; other findings do not matter here.
        for (const CheckFinding& f : check_unattended(launcher.state_dir, "", ""))
            failed = failed || (f.failed && f.text.find(c.says) != std::string::npos);
        EXPECT_TRUE(failed) << "--check shows it as a FAIL";
    }
}
