// tests/launcher/unattended_watch_test.cpp — whole runs on the simulated PC with nobody at the
// keyboard: the watch answers every key wait and the device-error popup by its policy, and its
// log tells the status lines, each claim and the progress, in virtual time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "launcher/outcome.h"
#include "launcher/progress.h"
#include "launcher/unattended/unattended.h"
#include "support/scratch_dir.h"
#include "support/transfer_fixture.h"

namespace {
struct WatchedRun {
    int status = 0;
    std::vector<std::string> log;
    std::vector<Nanos> popup_waits;      // when each device-error popup began to wait
    Nanos transfer_began = -1, transfer_ended = -1;
    std::string bytes_out;
};

// Cuts each line after its first space, so "T claim 1 of 3" becomes "claim 1 of 3". A line without
// a space stays whole, because npos + 1 wraps to 0. A file that does not open gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    // Each line's time is the wall clock's: the tests look at what follows it.
    while (std::getline(in, line)) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

// Hooks the watch into the machine, runs it to the end and gathers the results. The hooks refer to
// locals of this call, so the machine must not run again once it has returned: each run is watched
// once.
WatchedRun watched(TransferRun& run, DeviceErrorPolicy policy, long claims_in_file, int retries = STANDARD_RETRIES) {
    ScratchDir dir;
    std::string error;
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function that returns
    // a WatchedRun cannot do.
    EXPECT_TRUE(run_log_open(dir.file("log"), &error)) << error;
    UnattendedWatch watch(policy, retries, claims_in_file);
    RunObserver observer;
    WatchedRun out;
    SimMachine& machine = run.rig.machine;
    machine.on_key_wait = [&] {
        // The popup is known by its "[A]bor" text on the screen. The time is taken before the
        // watch answers, so it marks the start of the wait.
        if (machine.text_at(28, 14, 6) == "[A]bor") out.popup_waits.push_back(machine.now());
        watch.key_wait(machine.video, machine.keys, machine.now());
    };
    // The fixture may already have a hook here, and the next assignment replaces it. The copy
    // keeps it, to be called first on each store; it is empty if there was none.
    auto fixture = machine.on_video_store;
    machine.on_video_store = [&, fixture](uint16_t offset, uint16_t cell) {
        if (fixture) fixture(offset, cell);
        // The observer goes first, so that the counts the watch gets on the next line already
        // include what this store changed.
        observer.stored(offset, machine.video, transmission, machine.now());
        watch.stored(machine.video, observer.counts().acknowledged, observer.counts().naks, machine.now());
        int line_1 = -1;
        for (int n = 0; n < STATUS_MESSAGES; ++n)
            if (status_line(machine.video, 1) == StatusMessage[n]) line_1 = n;
        // The message stays on the screen through many later stores; the test for a negative time
        // keeps the first of them.
        if (line_1 == MSG_TRANSFER_IN_PROGRESS && out.transfer_began < 0) out.transfer_began = machine.now();
        if (line_1 == MSG_DISCONNECTING && out.transfer_ended < 0) out.transfer_ended = machine.now();
    };
    out.status = run.run();
    out.log = lines_of(dir.file("log"));
    out.bytes_out = bytes_out(run.rig.modem);
    return out;
}

// rfind from position 0 can match only at the start of the line, so this is a prefix test; its
// true or false adds 1 or 0.
int count_starting(const std::vector<std::string>& log, const std::string& start) {
    int n = 0;
    for (const std::string& line : log) n += line.rfind(start, 0) == 0;
    return n;
}

// Compares whole lines: "claim 1 of 10" would not be found in "claim 1 of 100".
bool has(const std::vector<std::string>& log, const std::string& line) {
    for (const std::string& l : log)
        if (l == line) return true;
    return false;
}

FileFault claims_read_fails(int times) {
    FileFault fault;
    fault.name = "CLAIMS.TXT";
    fault.times = times;
    fault.error = DeviceError{11, true, 2};   // read fault on drive C
    return fault;
}
}  // namespace

TEST(UnattendedWatch, TheDeviceErrorPopupIsAnsweredByThePolicyAndLogged) {
    const std::string popup = "device error \"Error: READ FAULT on drive C\": ";
    struct Case {
        const char* name;
        DeviceErrorPolicy policy;
        // How many reads fail before one succeeds. With 2, the first read and the first Retry fail
        // and the second Retry reads, so two answers are logged; with 10, the three Retries run
        // out first.
        int failures;
        std::vector<std::string> answers;
        int status;
        const char* ends_with;   // the last message on status line 1
        int device_retries = STANDARD_RETRIES;
    };
    const Case cases[] = {
        {"standard: three Retries a second apart, then Abort", DeviceErrorPolicy::standard, 10,
         {"Retry in 1 s (1 of 3)", "Retry in 1 s (2 of 3)", "Retry in 1 s (3 of 3)", "Abort"}, EXIT_DEVICE_ERROR_ABORT, nullptr},
        {"standard: the second Retry reads", DeviceErrorPolicy::standard, 2,
         {"Retry in 1 s (1 of 3)", "Retry in 1 s (2 of 3)"}, 1, "File Transferred."},
        {"retry: against a file that always fails, three Retries, then Abort", DeviceErrorPolicy::retry, 1000,
         {"Retry in 1 s (1 of 3)", "Retry in 1 s (2 of 3)", "Retry in 1 s (3 of 3)", "Abort"}, EXIT_DEVICE_ERROR_ABORT, nullptr},
        {"retry: --device-retries 5, the fifth reads", DeviceErrorPolicy::retry, 4,
         {"Retry in 1 s (1 of 5)", "Retry in 1 s (2 of 5)", "Retry in 1 s (3 of 5)", "Retry in 1 s (4 of 5)"}, 1,
         "File Transferred.", 5},
        {"retry: --device-retries 1", DeviceErrorPolicy::retry, 3, {"Retry in 1 s (1 of 1)", "Abort"},
         EXIT_DEVICE_ERROR_ABORT, nullptr, 1},
        {"abort: at once", DeviceErrorPolicy::abort, 10, {"Abort"}, EXIT_DEVICE_ERROR_ABORT, nullptr},
        {"ignore: the read ends there, with nothing read: the file cut short", DeviceErrorPolicy::ignore, 1, {"Ignore"}, 1,
         "ERROR in transmission - Please resubmit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case, so that faults left over from one row cannot reach the next.
        TransferRun run(claims_file(3));
        run.rig.machine.files.inject(claims_read_fails(c.failures));
        WatchedRun w = watched(run, c.policy, 3, c.device_retries);
        EXPECT_EQ(w.status, c.status);
        std::vector<std::string> answers;
        for (const std::string& line : w.log)
            if (line.rfind(popup, 0) == 0) answers.push_back(line.substr(popup.size()));
        // Comparing the whole list also catches an answer too many, too few or out of order.
        EXPECT_EQ(answers, c.answers);
        // Starts at 1 because a gap needs two popups; rows with a single popup check nothing here.
        for (size_t i = 1; i < w.popup_waits.size(); ++i)
            EXPECT_GE(w.popup_waits[i] - w.popup_waits[i - 1], RETRY_PAUSE) << "popup " << i;
        if (c.status == EXIT_DEVICE_ERROR_ABORT) {
            EXPECT_EQ(w.bytes_out, "") << "nothing goes to the port after Abort";
        }
        if (c.ends_with != nullptr) {
            EXPECT_TRUE(has(w.log, std::string("status 1: ") + c.ends_with));
        }
    }
}

TEST(UnattendedWatch, ATransferLogsItsStatusLinesEachClaimAndProgressEveryTenSeconds) {
    const int claims = 100;
    TransferRun run(claims_file(claims));
    WatchedRun w = watched(run, DeviceErrorPolicy::standard, claims);
    EXPECT_EQ(w.status, 1);
    std::vector<std::string> status;
    for (const std::string& line : w.log)
        if (line.rfind("status 1: ", 0) == 0) status.push_back(line);
    // The exact list, so a message logged twice or in another order fails too.
    EXPECT_EQ(status, (std::vector<std::string>{"status 1: Dialing in progress...",
                                                "status 1: Connection established with carrier.",
                                                "status 1: Transfer in progress...  ESC to abort.",
                                                "status 1: Disconnecting...", "status 1: File Transferred."}));
    EXPECT_EQ(count_starting(w.log, "claim "), claims);
    EXPECT_TRUE(has(w.log, "claim 1 of 100 acknowledged"));
    EXPECT_TRUE(has(w.log, "claim 100 of 100 acknowledged"));
    EXPECT_TRUE(has(w.log, "key wait at \"Press any key to resume Quilna.\" after \"File Transferred.\": answered"));

    // Both times must have been seen, and in order, before their difference can be divided; ASSERT
    // stops the test otherwise.
    ASSERT_GT(w.transfer_began, 0);
    ASSERT_GT(w.transfer_ended, w.transfer_began);
    // Whole periods only: with a ten-second period, 35 s of transfer gives 3, and then 3 or 4
    // progress lines pass.
    int periods = static_cast<int>((w.transfer_ended - w.transfer_began) / PROGRESS_PERIOD);
    ASSERT_GE(periods, 2) << "the file is long enough for progress lines";
    int progress = count_starting(w.log, "progress: ");
    EXPECT_GE(progress, periods) << "at least one a period";
    EXPECT_LE(progress, periods + 1) << "one a period, and one at the end";
    // Stays empty if there was no progress line, and the prefix check below then fails.
    std::string last;
    for (const std::string& line : w.log)
        if (line.rfind("progress: ", 0) == 0) last = line;
    EXPECT_EQ(last.rfind("progress: 100 of 100 claims acknowledged, 0 NAKs, ", 0), 0u) << last;
    EXPECT_NE(last.find(" gone, 00:00 left"), std::string::npos) << last;
    for (const std::string& line : w.log) {
        // The search minds case, so the log's own "claim 1 of 100" lines do not match.
        EXPECT_EQ(line.find("CLAIM 0"), std::string::npos) << "claim text in the log: " << line;
        for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << line;
    }
}

TEST(UnattendedWatch, EveryPromptIsAnsweredAtOnceWithWhatTheWindowSaid) {
    // With both set, neither dropping DTR nor waiting ends the connection, so the program has to
    // ask for a manual disconnect.
    ModemScenario stuck;
    stuck.ignores_dtr = true;
    stuck.carrier_never_drops = true;
    TransferRun run(claims_file(2), HostScript{}, stuck);
    WatchedRun w = watched(run, DeviceErrorPolicy::standard, 2);
    // The same status as a run that ends in "File Transferred.", so only the log tells the two
    // apart.
    EXPECT_EQ(w.status, 1);
    EXPECT_TRUE(has(w.log, "key wait at \"Press any key to resume Quilna.\" after \"ERROR - Manual disconnect needed!\": answered"));
    EXPECT_TRUE(has(w.log, "status 1: ERROR - Manual disconnect needed!"));
}

TEST(Progress, TimeLeftFromTheRateSoFar) {
    struct Case { long acknowledged, total; Nanos elapsed; long left; const char* clock; };
    // 10 claims in 3 s is 0.3 s each, so the 2990 left need 897 s, or 14:57. In the last row 99999
    // claims at 0.32 s make 31999.68 s, expected as 32000. A time left of -1 means unknown and
    // shows as dashes.
    const Case cases[] = {
        {0, 3000, 10 * NANOS_PER_SECOND, -1, "--:--"},           // no rate yet
        {10, 3000, 3 * NANOS_PER_SECOND, 897, "14:57"},
        {3000, 3000, 960 * NANOS_PER_SECOND, 0, "00:00"},
        {5, -1, NANOS_PER_SECOND, -1, "--:--"},                  // the total not known
        {1, 100000, 320 * NANOS_PER_MS, 32000, "533:20"},        // minutes beyond 99 as they come
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.acknowledged) + " of " + std::to_string(c.total));
        long left = progress_seconds_left(c.acknowledged, c.total, c.elapsed);
        EXPECT_EQ(left, c.left);
        char text[16];
        progress_clock(left, text, sizeof text);
        EXPECT_STREQ(text, c.clock);
    }
}

TEST(Progress, TheTitlesText) {
    char text[64];
    progress_title(6, 12, 2, text, sizeof text);
    EXPECT_STREQ(text, "zantcomm: 6 of 12 claims, 00:02 left");
    // An unknown total shows as "?" and an unknown time as dashes, while 0 acknowledged is a real
    // count and is printed.
    progress_title(0, -1, -1, text, sizeof text);
    EXPECT_STREQ(text, "zantcomm: 0 of ? claims, --:-- left");
}
