// src/launcher/unattended_watch.cpp — the log's lines from the window, and the answers.
#include "launcher/unattended/unattended_watch.h"

#include <cstring>

#include "driver/driver.h"
#include "launcher/progress.h"
#include "launcher/unattended/run_log.h"
#include "launcher/window_cells.h"

namespace {
constexpr size_t CLOCK_BYTES = 24;

// A message's words without the blanks that centre them; into a buffer, no allocation.
const char* words(int message, char (&out)[STATUS_TEXT_LENGTH + 1]) {
    // The message indexes the table unchecked, so callers must rule out negative values first.
    const char* text = StatusMessage[message];
    while (*text == ' ') ++text;
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') --length;
    std::memcpy(out, text, length);
    // The copy stops before the trailing blanks, so the end must be written by hand. A message of
    // blanks alone gives an empty string.
    out[length] = '\0';
    return out;
}

// Cuts the caller's buffer in place and returns a pointer into it, so the result lasts only as
// long as that buffer.
const char* trimmed(char* text) {
    while (*text == ' ') ++text;
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
    return text;
}

const char* answer_name(uint8_t key) {
    switch (key) {
    case 'R': return "Retry";
    case 'I': return "Ignore";
    default: return "Abort";
    }
}
}  // namespace

// An unknown word returns false and leaves `*policy` as it was. DeviceErrorPolicy::standard has no
// word here.
bool parse_device_error_policy(const std::string& text, DeviceErrorPolicy* policy) {
    if (text == "retry") *policy = DeviceErrorPolicy::retry;
    else if (text == "ignore") *policy = DeviceErrorPolicy::ignore;
    else if (text == "abort") *policy = DeviceErrorPolicy::abort;
    else return false;
    return true;
}

// `acknowledged` is a running total, not a step: with 3 already logged, a call with 5 logs claims
// 4 and 5, and a lower or equal total logs none. The status lines are read first, so a transfer
// that has just begun is known before time_passes looks at the clock.
void UnattendedWatch::stored(const VideoMemory& video, long acknowledged, long naks, Nanos now) {
    for (int line = 1; line <= 2; ++line) {
        // A negative result leaves the last status standing, and an unchanged one is not logged
        // again.
        int message = status_message_at(video, line);
        if (message >= 0 && message != status_[line - 1]) status_changed(line, message, now);
    }
    naks_ = naks;
    while (acknowledged_ < acknowledged) {
        ++acknowledged_;
        if (claims_in_file_ >= 0) run_log("claim %ld of %ld acknowledged", acknowledged_, claims_in_file_);
        else run_log("claim %ld acknowledged", acknowledged_);
    }
    time_passes(now);
}

void UnattendedWatch::status_changed(int line, int message, Nanos now) {
    status_[line - 1] = message;
    char text[STATUS_TEXT_LENGTH + 1];
    if (message == MSG_BLANK) run_log("status %d cleared", line);
    else run_log("status %d: %s", line, words(message, text));
    if (line != 1) return;
    // The test of `sending_` keeps the first start time if the message comes back after another.
    // Setting `progress_at_` too puts the first progress line a full period later.
    if (message == MSG_TRANSFER_IN_PROGRESS && !sending_) {
        sending_ = true;
        sending_since_ = progress_at_ = now;
    } else if (message == MSG_DISCONNECTING && sending_) {
        // Logged before the flag drops, so the transfer's final figures are on record even if the
        // period had not run out.
        log_progress(now);
        sending_ = false;
    }
}

void UnattendedWatch::time_passes(Nanos now) {
    if (sending_ && now - progress_at_ >= PROGRESS_PERIOD) log_progress(now);
}

void UnattendedWatch::log_progress(Nanos now) {
    // Every progress line restarts the period, whichever caller asked for it.
    progress_at_ = now;
    Nanos gone = now - sending_since_;
    char gone_text[CLOCK_BYTES], left_text[CLOCK_BYTES];
    progress_clock(static_cast<long>(gone / NANOS_PER_SECOND), gone_text, sizeof gone_text);
    progress_clock(progress_seconds_left(acknowledged_, claims_in_file_, gone), left_text, sizeof left_text);
    // The question mark stays when the file's claim count is negative, that is, unknown; a count
    // of 0 is printed as 0.
    char total[24] = "?";
    if (claims_in_file_ >= 0) std::snprintf(total, sizeof total, "%ld", claims_in_file_);
    run_log("progress: %ld of %s claims acknowledged, %ld NAK%s, %s gone, %s left", acknowledged_, total, naks_,
            naks_ == 1 ? "" : "s", gone_text, left_text);
}

// Tells two kinds of wait apart: a device error popup is answered by policy, and any other wait
// gets ANSWER_KEY at once.
void UnattendedWatch::key_wait(const VideoMemory& video, KeyQueue& keys, Nanos now) {
    char popup[POPUP_TEXT_LENGTH + 1];
    if (popup_asking(video, popup)) {
        Nanos delay = 0;
        const char* error = trimmed(popup);
        uint8_t key = device_error_key(error, &delay);
        // The pause before a retry is made by dating the key in the future; nothing sleeps here.
        // For Ignore and Abort the delay stays 0.
        keys.push(now + delay, key);
        return;
    }
    if (sending_) {
        log_progress(now);
        sending_ = false;
    }
    // Two buffers, because both texts are used in the same log call and one would overwrite the
    // other.
    char said[STATUS_TEXT_LENGTH + 1], asked[STATUS_TEXT_LENGTH + 1];
    int line_1 = status_message_at(video, 1), line_2 = status_message_at(video, 2);
    if (line_1 > 0 && line_2 > 0) run_log("key wait at \"%s\" after \"%s\": answered", words(line_2, asked), words(line_1, said));
    else run_log("key wait: answered");
    keys.push(now, ANSWER_KEY);
}

// Abort is the answer unless the policy gives another, and also once the retries run out. With
// `most_retries_` at 3, three errors get 'R' and the fourth gets 'A'. The count is not set back
// here, so different errors share it.
uint8_t UnattendedWatch::device_error_key(const char* error, Nanos* delay) {
    uint8_t key = 'A';
    if (policy_ == DeviceErrorPolicy::ignore) key = 'I';
    bool retrying = policy_ == DeviceErrorPolicy::retry || policy_ == DeviceErrorPolicy::standard;
    if (retrying && retries_ < most_retries_) key = 'R';
    if (key == 'R') {
        // Counted before logging, so the first retry reads as 1 and not 0.
        ++retries_;
        *delay = RETRY_PAUSE;
        run_log("device error \"%s\": Retry in 1 s (%d of %d)", error, retries_, most_retries_);
        return key;
    }
    run_log("device error \"%s\": %s", error, answer_name(key));
    return key;
}
