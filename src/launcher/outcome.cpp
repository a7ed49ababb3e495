// src/launcher/outcome.cpp — the run's end, from the status lines, the popup and the counts.
#include "launcher/outcome.h"

#include <cstdio>
#include <cstring>

#include "screen/screen.h"

namespace {
// The status lines in screen cells (0-based): window positions (6,10) and (6,11) of the main window.
constexpr int STATUS_CELL_COLUMN = MAIN_LEFT + STATUS_COLUMN - 2;
constexpr int STATUS_CELL_ROW_1 = MAIN_TOP + STATUS_ROW_1 - 2;
constexpr int STATUS_CELL_ROW_2 = MAIN_TOP + STATUS_ROW_2 - 2;
// The device-error popup's line and its choices, as the popup writes them (0-based cells).
constexpr int POPUP_TEXT_COLUMN = 19, POPUP_TEXT_ROW = 11;
constexpr int POPUP_CHOICES_COLUMN = 27, POPUP_CHOICES_ROW = 13;
constexpr const char* POPUP_CHOICES = "[A]bort  [R]etry  [I]gnore";

// Whether the cells from (column,row) on hold `text`; no allocation, since it runs mid-run.
bool cells_hold(const VideoMemory& video, int column, int row, const char* text) {
    for (int i = 0; text[i] != '\0'; ++i)
        if ((video.cell(column + i, row) & 0xFF) != static_cast<unsigned char>(text[i])) return false;
    return true;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

int message_on_line_1(const VideoMemory& video) {
    for (int n = 0; n < STATUS_MESSAGES; ++n)
        if (cells_hold(video, STATUS_CELL_COLUMN, STATUS_CELL_ROW_1, StatusMessage[n])) return n;
    return -1;
}

// The keyword of a failure the window reported, and whether the line was up or being dialled.
struct Failure { int message; const char* keyword; };
constexpr Failure FAILURES[] = {
    {MSG_CONFIG_NOT_FOUND, "config-not-found"}, {MSG_CONFIG_EMPTY, "config-empty"},
    {MSG_CONFIG_INVALID, "config-invalid"},     {MSG_CLAIMS_NOT_FOUND, "claims-not-found"},
    {MSG_CLAIMS_EMPTY, "claims-empty"},         {MSG_CLAIMS_LINE_TOO_LONG, "claims-line-too-long"},
    {MSG_CLAIMS_LINE_END, "claims-line-end"},
    {MSG_TRANSMISSION_ERROR, "transmission-error"}, {MSG_MANUAL_DISCONNECT, "manual-disconnect"},
};

void classify_failure(int message, const TransmissionState& state, RunOutcome* out) {
    out->kind = state.connected_flag ? OutcomeClass::failed_on_line : OutcomeClass::failed_before_line;
    if (message == MSG_NO_RESPONSE) {
        out->keyword = state.connected_flag ? "no-response" : "no-carrier";
        out->kind = OutcomeClass::failed_on_line;   // a dial that found no carrier was on the line
        return;
    }
    out->keyword = "failed";
    for (const Failure& f : FAILURES)
        if (f.message == message) out->keyword = f.keyword;
    // Before the line, message 6 comes only from the claims reader: the file did not read whole
    // (an Ignore cut its check or its first record short), whatever its contents.
    if (message == MSG_TRANSMISSION_ERROR && !state.connected_flag) out->keyword = "claims-cut-short";
}
}  // namespace

void RunObserver::stored(uint16_t offset, const VideoMemory& video, const TransmissionState& state, Nanos now) {
    counts_.stored(offset, video, state);
    last_store_at_ = now;
    // A status text is whole once its last cell is stored.
    constexpr int LAST_CELL = (STATUS_CELL_ROW_1 * SCREEN_COLUMNS + STATUS_CELL_COLUMN + STATUS_TEXT_LENGTH - 1) * 2;
    if (offset != LAST_CELL) return;
    int before = line_1_message_;
    line_1_message_ = message_on_line_1(video);
    if (line_1_message_ == before) return;
    if (dialled_at_ < 0 && line_1_message_ == MSG_DIALING) dialled_at_ = now;
    bool call_ended = before == MSG_DISCONNECTING || (before == MSG_DIALING && line_1_message_ != MSG_CONNECTED);
    if (dialled_at_ >= 0 && hung_up_at_ < 0 && call_ended) hung_up_at_ = now;
}

void RunObserver::key_wait(const VideoMemory& video) {
    if (cells_hold(video, POPUP_CHOICES_COLUMN, POPUP_CHOICES_ROW, POPUP_CHOICES)) {
        for (int i = 0; i < POPUP_TEXT_LENGTH; ++i)
            popup_text_[i] = static_cast<char>(video.cell(POPUP_TEXT_COLUMN + i, POPUP_TEXT_ROW) & 0xFF);
        popup_text_[POPUP_TEXT_LENGTH] = '\0';
        return;
    }
    if (!cells_hold(video, STATUS_CELL_COLUMN, STATUS_CELL_ROW_2, StatusMessage[MSG_PRESS_ANY_KEY])) return;
    int message = message_on_line_1(video);
    if (message < 0) return;
    said_message_ = message;
    if (message == MSG_MANUAL_DISCONNECT) manual_disconnect_ = true;
}

RunOutcome RunObserver::outcome(const TransmissionState& state) const {
    RunOutcome out;
    out.acknowledged = counts().acknowledged;
    out.naks = counts().naks;
    out.invalid_answers = counts().invalid_answers;
    out.manual_disconnect = manual_disconnect_;
    if (dialled_at_ >= 0)
        out.transfer_seconds = static_cast<double>((hung_up_at_ >= 0 ? hung_up_at_ : last_store_at_) - dialled_at_) / NANOS_PER_SECOND;
    if (said_message_ >= 0) out.said = trimmed(StatusMessage[said_message_]);
    if (signal_ != 0) {
        out.keyword = "signal";
        out.kind = OutcomeClass::signal;
        out.signal = signal_;
        out.said = std::string("ended by signal ") + std::to_string(signal_) + (out.said.empty() ? "" : " after \"" + out.said + "\"");
    } else if (status_ == EXIT_DEVICE_ERROR_ABORT) {
        out.keyword = "device-error-abort";
        out.kind = OutcomeClass::device_error_abort;
        out.said = trimmed(popup_text_) + " (Abort)";
    } else if (state.transferred_flag) {
        out.keyword = "transferred";
        out.kind = OutcomeClass::transferred;
    } else if (state.abort_flag) {
        // The window asked for a key on the operator's abort; what it said after that (an ESC
        // right after a frame is followed by the wait for an answer that was lost meanwhile) is
        // not why the call ended.
        out.keyword = "operator-abort";
        out.kind = OutcomeClass::operator_abort;
        out.said = trimmed(StatusMessage[MSG_USER_DISCONNECT]);
    } else if (said_message_ >= 0) {
        classify_failure(said_message_, state, &out);
    }
    return out;
}

int detailed_exit_status(const RunOutcome& outcome, int program_status) {
    switch (outcome.kind) {
    case OutcomeClass::transferred: return EXIT_TRANSFERRED;
    case OutcomeClass::device_error_abort: return EXIT_DEVICE_ERROR_ABORT;
    case OutcomeClass::failed_on_line: return EXIT_FAILED_ON_LINE;
    case OutcomeClass::failed_before_line: return EXIT_FAILED_BEFORE_LINE;
    case OutcomeClass::operator_abort: return EXIT_OPERATOR_ABORT;
    case OutcomeClass::signal: case OutcomeClass::unknown: break;
    }
    return program_status;
}

namespace {
std::string counted(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
}  // namespace

std::string summary_line(const RunOutcome& outcome, long claims_in_file, double seconds) {
    std::string line = "zantcomm: ";
    if (!outcome.said.empty()) line += "\"" + outcome.said + "\" ";
    line += std::to_string(outcome.acknowledged);
    if (claims_in_file >= 0) line += " of " + std::to_string(claims_in_file);
    line += claims_in_file == 1 || (claims_in_file < 0 && outcome.acknowledged == 1) ? " claim" : " claims";
    line += " acknowledged, " + counted(outcome.naks, "NAK", "NAKs") + ", " +
            counted(outcome.invalid_answers, "invalid answer", "invalid answers");
    if (outcome.manual_disconnect && outcome.said != trimmed(StatusMessage[MSG_MANUAL_DISCONNECT]))
        line += ", the carrier still up after the hang-up";
    char time[32];
    std::snprintf(time, sizeof time, ", %.1f s", seconds);
    return line + time;
}
