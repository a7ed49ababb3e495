// src/launcher/outcome.h — how a run ended, as the window last said it: read from the program's
// own records (its transmission state and the screen) at the machine's hooks, never by adding
// to the program. For the summary line, --report and --exit-status detailed.
#pragma once
#include <string>

#include "driver/driver.h"
#include "launcher/run_counts.h"
#include "platform/pc/clock.h"
#include "platform/pc/video.h"

enum class OutcomeClass { transferred, failed_on_line, failed_before_line, operator_abort, device_error_abort, signal, unknown };

struct RunOutcome {
    const char* keyword = "unknown";     // stable, for scripts: "transferred", "no-carrier", ...
    OutcomeClass kind = OutcomeClass::unknown;
    std::string said;                    // what the window said of this end, its blanks trimmed
    long acknowledged = 0;
    long naks = 0;                       // over the whole run, not the window's per-claim count
    long invalid_answers = 0;
    double transfer_seconds = 0;         // from the dial to the hang-up; 0 when nothing was dialled
    bool manual_disconnect = false;      // the carrier was still up after the hang-up
    int signal = 0;
};

class RunObserver {
public:
    // At every store into video memory, with the machine's time: the counts, and the dial and
    // the hang-up as the first status line shows them.
    void stored(uint16_t offset, const VideoMemory& video, const TransmissionState& state, Nanos now);
    const RunCounts& counts() const { return counts_.counts(); }
    // At every wait for a key: a message that asks for the key is what the window says.
    // Neither hook allocates: they run inside the run.
    void key_wait(const VideoMemory& video);
    void ended(int program_status) { status_ = program_status; }
    void signalled(int signal_number) { signal_ = signal_number; }

    RunOutcome outcome(const TransmissionState& state) const;

private:
    int status_ = -1;                    // the program's own: 1 closing, 2 device-error Abort
    int signal_ = 0;
    static constexpr int POPUP_TEXT_LENGTH = 39;   // the popup's centred line
    int said_message_ = -1;
    char popup_text_[POPUP_TEXT_LENGTH + 1] = {};
    bool manual_disconnect_ = false;
    CountWatch counts_;
    // The call's span: from "Dialing" on the first status line until that line leaves
    // "Disconnecting", or leaves "Dialing" for a dial that found no carrier.
    int line_1_message_ = -1;
    Nanos dialled_at_ = -1, hung_up_at_ = -1, last_store_at_ = 0;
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
std::string summary_line(const RunOutcome& outcome, long claims_in_file, double seconds);
