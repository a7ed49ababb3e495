// src/launcher/launcher.cpp — the run watched from outside, and the end reported for scripts.
#include "launcher/launcher.h"

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "launcher/claims_survey.h"
#include "launcher/progress.h"
#include "launcher/report.h"
#include "launcher/unattended/unattended.h"
#include "launcher/window_cells.h"
#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/terminal/terminal.h"

namespace {
// Follows a run through the machine's hooks for screen stores, key waits, idling and termination,
// then turns what was seen into an exit status, a summary line and a report. Each screen store
// updates the observer, whose counts then drive either the unattended watch or the terminal's
// progress. terminate() settles the exit status from the observer's outcome; report_end() comes
// after it, or takes a signal as the end where terminate() did not run. open_report() has to come
// first, or no report is written.
Nanos monotonic_now() {
    struct timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * NANOS_PER_SECOND + t.tv_nsec;
}
}  // namespace

bool parse_exit_status(const std::string& text, LauncherOptions* options) {
    if (text != "default" && text != "detailed") return false;
    options->detailed_status = text == "detailed";
    return true;
}

ObservedMachine::ObservedMachine(bool monochrome, const LinuxDevices& devices, const LauncherOptions& options,
                                 FileSystem& files, const ComPorts& ports)
    : LinuxMachine(monochrome, devices), options_(options), files_(files), ports_(ports) {
    // The wall clock dates the start and end for the report; the monotonic clock measures the
    // duration, which a change of the system time then cannot distort.
    clock_gettime(CLOCK_REALTIME, &started_);
    started_monotonic_ = monotonic_now();
    if (options.unattended) watch_ = std::make_unique<UnattendedWatch>(options.on_device_error, options.device_retries,
                                                                  options.claims_in_file);
}

bool ObservedMachine::open_report(std::string* error) {
    // A descriptor handed in wins over a path. Having neither is also success: report_fd_ stays -1
    // and report_end() writes no report.
    if (options_.report_fd >= 0) {
        report_fd_ = options_.report_fd;
        return true;
    }
    if (options_.report_path.empty()) return true;
    report_fd_ = report_open(options_.report_path, error);
    return report_fd_ >= 0;
}

void ObservedMachine::video_stored(uint16_t offset, uint16_t cell) {
    LinuxMachine::video_stored(offset, cell);
    observer_.stored(offset, video, transmission, now());
    const RunCounts& counts = observer_.counts();
    if (watch_ != nullptr) watch_->stored(video, counts.acknowledged, counts.naks, now());
    else progress_seen();
}

// Shown when the count or the minute-and-second estimate changes; nothing allocates.
void ObservedMachine::progress_seen() {
    Nanos t = now();
    if (sending_since_ < 0) {
        // The clock for the rate starts at the first store that finds this message, so the time
        // spent dialling does not spoil the estimate.
        if (status_message_at(video, 1) != MSG_TRANSFER_IN_PROGRESS) return;
        sending_since_ = t;
    }
    long acknowledged = observer_.counts().acknowledged;
    long total = claims_total();
    long left = progress_seconds_left(acknowledged, total, t - sending_since_);
    // This runs at every attended store, so an unchanged display stops here; the count starts as
    // -1, which no real count equals, so the first call gets through.
    if (acknowledged == shown_acknowledged_ && left == shown_left_) return;
    shown_acknowledged_ = acknowledged;
    shown_left_ = left;
    TransferProgress progress;
    progress.shown = true;
    progress_title(acknowledged, total, left, progress.text, sizeof progress.text);
    // For example, 12 of 3000 claims give 12000 / 3000 = 4; the cap holds the value at 1000 if the
    // count passes the total.
    if (total > 0) progress.permille = static_cast<int>(std::min(1000L, acknowledged * 1000 / total));
    show_progress(progress);
}

long ObservedMachine::claims_total() const {
    // A count surveyed before the run wins over the program's own check; with neither, the
    // negative "not known" value is passed on.
    if (options_.claims_in_file >= 0 || checked_ == nullptr) return options_.claims_in_file;
    return checked_->claims();
}

void ObservedMachine::idle_until(Nanos deadline) {
    // While nothing is stored and no key is waited for, this hook is what tells the watch the
    // time.
    if (watch_ != nullptr) watch_->time_passes(now());
    LinuxMachine::idle_until(deadline);
}

void ObservedMachine::key_wait_begins() {
    LinuxMachine::key_wait_begins();
    observer_.key_wait(video);
    if (watch_ != nullptr) watch_->key_wait(video, keys, now());
}

void ObservedMachine::terminate(int status) {
    program_status_ = status;
    observer_.ended(status);
    exit_status_ = status;
    // The order matters: the detailed status replaces the program's own, then an unattended run
    // whose carrier stayed up replaces either with EXIT_LINE_MAY_BE_UP. The base call does not
    // return, so all of this has to come before it.
    if (options_.detailed_status) exit_status_ = detailed_exit_status(observer_.outcome(transmission), status);
    if (options_.unattended) exit_status_ = unattended_exit_status(observer_.outcome(transmission), exit_status_);
    LinuxMachine::terminate(exit_status_);
}

void ObservedMachine::report_end() {
    if (reported_) return;
    reported_ = true;
    // Still -1 means terminate() never ran and a signal ended the run; signal 15, for example,
    // gives status 143.
    if (program_status_ < 0) {
        int signal_number = signal_stop_requested();
        observer_.signalled(signal_number);
        exit_status_ = 128 + signal_number;
    }
    RunRecord record;
    record.outcome = observer_.outcome(transmission);
    record.exit_status = exit_status_;
    record.started = started_;
    clock_gettime(CLOCK_REALTIME, &record.ended);
    record.seconds = static_cast<double>(monotonic_now() - started_monotonic_) / NANOS_PER_SECOND;
    // The configuration's fields are the program's once it has read them without an error.
    bool configured = std::string(record.outcome.keyword).rfind("config-", 0) != 0 &&
                      (comm_config.claims_path[0] != '\0' || comm_config.uart_base != 0);
    if (configured) {
        record.claims_name = comm_config.claims_path;
        // Surveyed after the run, so the size, count and digest describe the file as it stands
        // now.
        record.claims = survey_claims(files_, comm_config.claims_path);
        // The port is found by its UART base address; an address that matches no entry leaves port
        // at 0 and the target empty.
        for (int com = 0; com < COM_PORTS; ++com)
            if (COM_BASE[com] == comm_config.uart_base) {
                record.port = com + 1;
                record.target = ports_.text[com];
            }
    }
    // A refused file's count covers only the lines up to the refusal, so it is passed as not known
    // and the summary leaves out its "of N".
    long claims_in_file = record.claims.read && record.claims.refusal == 0 ? record.claims.claims : -1;
    std::string summary = summary_line(record.outcome, claims_in_file, record.seconds);
    if (options_.unattended) run_log("%s", summary.c_str());
    else std::fprintf(stderr, "%s\n", summary.c_str());
    std::string not_recorded;
    // Unattended, a transfer the record does not hold would go again the next night: the run
    // fails rather than say all is well. Without a digest there is no record to keep (only
    // --resend sends such a file).
    bool unrecorded = options_.record_sent && !record_transfer(record, options_.state_dir, &not_recorded);
    bool unrecorded_transfer = unrecorded && options_.unattended && !record.claims.sha256.empty();
    if (unrecorded_transfer) {
        run_log("cannot record the transfer: %s", not_recorded.c_str());
        // The summary is already made and keeps the transfer's own outcome; only the report
        // carries this keyword and status.
        record.outcome.keyword = "not-recorded";
        record.exit_status = EXIT_IOERR;
    } else if (unrecorded) {
        if (options_.unattended) run_log("cannot record the transfer: %s", not_recorded.c_str());
        else std::fprintf(stderr, "zantcomm: cannot record the transfer: %s\n", not_recorded.c_str());
    }
    if (report_fd_ >= 0) {
        std::string error;
        if (!report_write(report_fd_, record, &error))
            std::fprintf(stderr, "zantcomm: --report %s: %s\n", options_.report_path.c_str(), error.c_str());
        // report_write() closes the descriptor, so the number must not be kept.
        report_fd_ = -1;
    }
    // exit_status_ still holds the run's own status, so the failure is given to the process here,
    // after the report is written.
    if (unrecorded_transfer) std::exit(EXIT_IOERR);
}
