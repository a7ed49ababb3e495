// src/launcher/unattended/unattended_check.cpp — each of the night's files tried as the run will
// use it, changing nothing it would not.
#include "launcher/unattended/unattended_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/unattended/report_file.h"
#include "launcher/unattended/run_lock.h"
#include "launcher/unattended/sent_record.h"
#include "launcher/unattended/state_trust.h"
#include "trust/file_trust.h"

namespace {
// Each check adds its findings to the caller's list in the order it runs. Both helpers return
// void, so a check can add its finding and leave in one statement.
void ok(std::vector<CheckFinding>* found, const std::string& text) { found->push_back({false, text}); }
void fail(std::vector<CheckFinding>* found, const std::string& text) { found->push_back({true, text}); }

// False means a failure has been added and the folder is of no use, so the caller skips the checks
// that work inside it.
bool check_state_dir(const std::string& dir, std::vector<CheckFinding>* found) {
    std::string error;
    const std::string fix = " (give --state-dir a folder of this user's own, or mend it)";
    // The comma adds the finding first and then returns false. Making the folder comes before the
    // other two tests because on a first run there may be none to judge or write in.
    if (!state_dir_make(dir, &error)) return fail(found, "state folder: " + error + fix), false;
    if (!state_dir_trusted(dir, &error)) return fail(found, "state folder: " + error), false;
    if (!folder_writable(dir, &error, true)) return fail(found, "state folder " + dir + ": cannot be written: " + error + fix), false;
    ok(found, "state folder " + dir + ": writable");
    return true;
}

void check_record(const std::string& dir, std::vector<CheckFinding>* found) {
    SentRecord record = sent_record_load(dir);
    // Trust is judged before damage, and either one ends the check, so a record gets a single
    // finding.
    if (!record.untrusted.empty()) return fail(found, "record of files sent: " + record.untrusted);
    if (!record.damage.empty())
        return fail(found, "record of files sent: " + record.damage +
                               " (a run reads it as empty and sets it aside as sent.damaged; look at it, then move it away)");
    ok(found, "record of files sent: " + std::to_string(record.transfers.size()) + " line" +
                  (record.transfers.size() == 1 ? "" : "s"));
}

void check_lock(const std::string& dir, std::vector<CheckFinding>* found) {
    int fd = -1;
    std::string holder;
    // The lock is really taken, not just looked at. On 0 `holder` names the run that has it; below
    // 0 the same string carries the reason for the failure.
    int taken = run_lock_take(dir, &fd, &holder);
    if (taken == 0) return fail(found, "lock: another unattended run holds it (" + holder + "); wait for it to end");
    if (taken < 0) return fail(found, "lock: " + holder);   // -2, a lock another user may change, too
    // Given back at once, so that the check does not itself stand in the way of a run.
    run_lock_release(fd);
    ok(found, "lock: free");
}

// As the run opens it, but never made private here: the check changes no mode.
void check_log(const std::string& path, std::vector<CheckFinding>* found) {
    if (path.empty()) return ok(found, "log: standard error (the journal under systemd)");
    std::string why;
    // O_APPEND without O_TRUNC keeps what an earlier run logged, though O_CREAT can leave a new
    // empty file behind. O_NONBLOCK keeps the open from hanging on a FIFO that nobody reads.
    int fd = open_state_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, &why);
    // The advice is left off for TRUST_REFUSED, where being able to write is not the trouble.
    if (fd < 0) return fail(found, "--log " + why + (fd == TRUST_REFUSED ? "" : " (give a file this user may write)"));
    ::close(fd);
    ok(found, "--log " + path + ": writable");
}

void check_report(const std::string& path, std::vector<CheckFinding>* found) {
    // No report asked for means no finding at all, unlike the log, which falls back to standard
    // error.
    if (path.empty()) return;
    std::string error;
    if (!report_writable(path, &error)) return fail(found, "--report " + path + ": " + error + " (give a file this user may replace)");
    ok(found, "--report " + path + ": can be replaced");
}
}  // namespace

std::vector<CheckFinding> check_unattended(const std::string& state_dir, const std::string& log_path,
                                           const std::string& report_path) {
    std::vector<CheckFinding> found;
    std::string dir = state_dir.empty() ? default_state_dir() : state_dir;
    // The record and the lock need a usable folder. The log and the report do not depend on it, so
    // they are tried either way and one check shows their problems too.
    if (check_state_dir(dir, &found)) {
        check_record(dir, &found);
        check_lock(dir, &found);
    }
    check_log(log_path, &found);
    check_report(report_path, &found);
    return found;
}
