// src/launcher/outcome.h — how a run ended, as the window last said it: read from the program's
// own records (its transmission state and the screen) at the machine's hooks, never by adding
// to the program. For the summary line, --report and --exit-status detailed.
#pragma once
#include <string>

#include "driver/driver.h"
#include "platform/pc/video.h"

enum class OutcomeClass { transferred, failed_on_line, failed_before_line, operator_abort, device_error_abort, signal, unknown };

struct RunOutcome {
    const char* keyword = "unknown";     // stable, for scripts: "transferred", "no-carrier", ...
    OutcomeClass kind = OutcomeClass::unknown;
    std::string said;                    // the window's last word, its blanks trimmed
    int acknowledged = 0;
    int naks = 0;                        // over the whole run, not the window's per-claim count
    int invalid_answers = 0;
    bool manual_disconnect = false;      // the carrier was still up after the hang-up
    int signal = 0;
};

class RunObserver {
public:
    // At every store into video memory: each count the program changes is shown at once, so
    // that no rise of the per-claim counts goes unseen.
    void counts_seen(const TransmissionState& state);
    // At every wait for a key: a message that asks for the key is what the window says.
    // Neither hook allocates: they run inside the run.
    void key_wait(const VideoMemory& video);
    void ended(int program_status) { status_ = program_status; }
    void signalled(int signal_number) { signal_ = signal_number; }

    RunOutcome outcome(const TransmissionState& state) const;
    int naks() const { return naks_; }

private:
    int status_ = -1;                    // the program's own: 1 closing, 2 device-error Abort
    int signal_ = 0;
    static constexpr int POPUP_TEXT_LENGTH = 39;   // the popup's centred line
    int said_message_ = -1;
    char popup_text_[POPUP_TEXT_LENGTH + 1] = {};
    bool manual_disconnect_ = false;
    int naks_ = 0, invalid_ = 0;
    int last_nak_count_ = -1, last_invalid_count_ = 0;
};

// `--exit-status detailed`: 0 transferred, 2 device-error Abort, 3 failed on the line, 4 failed
// before the line, 5 aborted by the operator; the program's own status otherwise.
constexpr int EXIT_TRANSFERRED = 0;
constexpr int EXIT_DEVICE_ERROR_ABORT = 2;
constexpr int EXIT_FAILED_ON_LINE = 3;
constexpr int EXIT_FAILED_BEFORE_LINE = 4;
constexpr int EXIT_OPERATOR_ABORT = 5;
int detailed_exit_status(const RunOutcome& outcome, int program_status);

// "zantcomm: \"File Transferred.\" 12 of 12 claims acknowledged, 3 NAKs, 1 invalid answer, 41.2 s";
// claims_in_file < 0: not known.
std::string summary_line(const RunOutcome& outcome, int claims_in_file, double seconds);
