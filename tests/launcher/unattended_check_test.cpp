// tests/launcher/unattended_check_test.cpp — `--check --unattended`: each of the night's files
// that would fail the run is a FAIL with its fix, and a sound set of them is all ok.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/unattended/unattended.h"
#include "support/scratch_dir.h"

namespace {
// Gives check_unattended a state folder, a log path and a report path, and looks only at the
// findings marked failed, which failures() picks out as text. The table test starts from three
// sound paths and lets each case spoil one of them, then wants exactly one failure, so a single
// fault must not set off a second line. The lock test holds the lock itself, checks, lets go and
// checks again, then takes the lock once more to show that the check kept no hold on it.
std::vector<std::string> failures(const std::vector<CheckFinding>& found) {
    std::vector<std::string> out;
    for (const CheckFinding& f : found)
        if (f.failed) out.push_back(f.text);
    return out;
}
}  // namespace

TEST(UnattendedCheck, EachProblemOfTheNightsFilesIsAFailWithItsFix) {
    struct Case {
        const char* name;
        // Gets pointers to the three paths, so a case can point one elsewhere or put something at
        // it; whatever it leaves alone stays sound.
        std::function<void(const ScratchDir&, std::string* state, std::string* log, std::string* report)> set_up;
        const char* says;        // in the one FAIL line; "" for none
    } cases[] = {
        {"all sound", [](const ScratchDir&, std::string*, std::string*, std::string*) {}, ""},
        {"a state folder in /proc", [](const ScratchDir&, std::string* state, std::string*, std::string*) { *state = "/proc"; },
         "state folder /proc: cannot be written"},
        {"a state folder that is a file",
         [](const ScratchDir& d, std::string* state, std::string*, std::string*) {
             std::ofstream(d.file("plain")) << "x";
             *state = d.file("plain");
         },
         "not a directory (give --state-dir"},
        {"a damaged record",
         [](const ScratchDir&, std::string* state, std::string*, std::string*) {
             // The folder does not exist yet at this point; 0700 keeps it private, so that the
             // record's content is the only fault.
             mkdir(state->c_str(), 0700);
             std::ofstream(*state + "/" + SENT_RECORD_FILE) << "not a record\n";
         },
         "record of files sent: "},
        {"a log that is a folder", [](const ScratchDir& d, std::string*, std::string* log, std::string*) { *log = d.path(); },
         "--log " },
        {"a log through a link",
         [](const ScratchDir& d, std::string*, std::string* log, std::string*) {
             (void)!symlink(d.file("elsewhere").c_str(), d.file("linked").c_str());
             *log = d.file("linked");
         },
         "linked is a symbolic link"},
        {"a report in a folder nobody may write",
         [](const ScratchDir&, std::string*, std::string*, std::string* report) { *report = "/proc/zantcomm-report.json"; },
         "--report /proc/zantcomm-report.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Only names so far: nothing has been created at these three paths.
        std::string state = dir.file("state"), log = dir.file("log"), report = dir.file("report.json");
        c.set_up(dir, &state, &log, &report);
        std::vector<std::string> failed = failures(check_unattended(state, log, report));
        // An empty `says` marks the sound case. The message's failed.front() is evaluated only
        // when the expectation fails, which is when there is an element to show.
        if (*c.says == '\0') {
            EXPECT_TRUE(failed.empty()) << failed.front();
            EXPECT_EQ(access(dir.file("log").c_str(), F_OK), 0) << "the log made as the run would make it";
            continue;
        }
        // An ASSERT, as failed[0] below needs the element to exist.
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].find(c.says), std::string::npos) << failed[0];
    }
}

TEST(UnattendedCheck, ALockHeldIsAFailAndAFreeOneIsLeftFree) {
    ScratchDir dir;
    std::string state = dir.file("state"), error;
    ASSERT_TRUE(state_dir_make(state, &error)) << error;
    int held = -1;
    std::string holder;
    // The test process is the holder, which is why its own pid is expected in the finding. The
    // lock has to turn away a second taker even within one process for this to work.
    ASSERT_EQ(run_lock_take(state, &held, &holder), 1) << holder;
    std::vector<std::string> failed = failures(check_unattended(state, "", ""));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("lock: another unattended run holds it (pid " + std::to_string(getpid())), std::string::npos)
        << failed[0];
    // Closing the descriptor is what releases the lock; the next check must then find nothing
    // wrong.
    close(held);
    EXPECT_TRUE(failures(check_unattended(state, "", "")).empty());
    int again = -1;
    // Would not give 1 if the check had left a descriptor open with the lock on it.
    EXPECT_EQ(run_lock_take(state, &again, &holder), 1) << "the check let go of the lock";
    close(again);
}
