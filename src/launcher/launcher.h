// src/launcher/launcher.h — what the launcher adds around a run: --check, the warning before
// the window about a target that cannot be opened, the summary line, --report and
// --exit-status detailed. The program itself is untouched: its records are only read.
#pragma once
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "launcher/checked_count.h"
#include "launcher/outcome.h"
#include "launcher/unattended/unattended.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/lines/com_target.h"
#include "platform/linux/net/net_modem.h"
#include "platform/pc/line.h"

struct LauncherOptions {
    bool check = false;
    std::string report_path;
    bool detailed_status = false;
    // An unattended run: no terminal, the window read into the log, every key wait answered.
    bool unattended = false;
    DeviceErrorPolicy on_device_error = DeviceErrorPolicy::standard;
    int device_retries = STANDARD_RETRIES;   // --device-retries
    long claims_in_file = -1;            // unattended: as surveyed before the run; -1 not known
    int report_fd = -1;                  // an attempt's report goes here instead of report_path
    std::string state_dir;               // the record of files sent; "" for the default
    bool record_sent = true;             // false: `--state-dir ''`, an attended run records nothing
};

// Each COM port as the launcher wired it: the text the user gave, its target, and how to open it.
struct ComPorts {
    std::string text[COM_PORTS];
    ComTarget target[COM_PORTS];
    std::function<std::unique_ptr<Line>(int com, const DayClock& day, std::string* error)> open;
    const NetModemShared* net = nullptr; // the phone book and TLS of the network modem's ports
};

// --exit-status: "default" or "detailed"; false for anything else.
bool parse_exit_status(const std::string& text, LauncherOptions* options);

// ZANTCOMM.CFG's record read as the program reads it: 0, or the message it would show.
int read_config_record(FileSystem& files, uint8_t record[CONFIG_RECORD_BYTES]);
// The record's fields into `config`: 0, or the message the program would show.
int read_config_quietly(FileSystem& files, CommConfig* config);

// `zantcomm --check`: one line a finding on standard output; 0 when all is well, else 1. A
// network modem's port is also called once: the number looked up, the connection made, the
// TLS handshake completed and verified, then closed without a byte of data.
// `found_before`: findings made outside (the phone book, the night's files), printed first.
int run_check(FileSystem& files, const ComPorts& ports, const std::vector<CheckFinding>& found_before = {});

// Before the window: the configured port's device, where it plainly cannot be opened, said on
// standard error now (the run still goes on, as a port with nothing attached).
void warn_unopenable_target(FileSystem& files, const ComPorts& ports);

// The Linux machine with the run watched: counts, the window's words, the end.
class ObservedMachine : public LinuxMachine {
public:
    ObservedMachine(bool monochrome, const LinuxDevices& devices, const LauncherOptions& options,
                    FileSystem& files, const ComPorts& ports);
    // The progress's total from the program's own check, where the run was not surveyed before.
    void count_claims_from(const CheckedCount* checked) { checked_ = checked; }
    // Opens the report file; false, with the reason, when it cannot be written.
    bool open_report(std::string* error);

    void video_stored(uint16_t offset, uint16_t cell) override;
    void key_wait_begins() override;
    void idle_until(Nanos deadline) override;
    [[noreturn]] void terminate(int status) override;

    // After the terminal is back (from the machine's end, a signal's included): the summary
    // line on standard error and the report.
    void report_end();

private:
    void progress_seen();
    long claims_total() const;

    LauncherOptions options_;
    FileSystem& files_;
    const ComPorts& ports_;
    const CheckedCount* checked_ = nullptr;
    RunObserver observer_;
    struct timespec started_{};
    Nanos started_monotonic_ = 0;
    int program_status_ = -1;
    int exit_status_ = 1;
    int report_fd_ = -1;
    bool reported_ = false;
    std::unique_ptr<UnattendedWatch> watch_;   // unattended runs only
    // The terminal's progress while claims go out, from "Transfer in progress" on.
    Nanos sending_since_ = -1;
    long shown_acknowledged_ = -1, shown_left_ = -2;
};
