// src/launcher/unattended/unattended_watch.h — the window read for a log, and every key wait answered, when
// nobody sits at the terminal: the status lines' changes, each claim acknowledged, a progress
// line at least every PROGRESS_PERIOD while claims go out, and the answer to each prompt. The
// program is untouched: it finds its key in the queue as if typed. Nothing here allocates.
#pragma once
#include <string>

#include "platform/pc/clock.h"
#include "platform/pc/keys.h"
#include "platform/pc/video.h"

// --on-device-error: `standard` and `retry` are Retry up to --device-retries times (STANDARD_RETRIES
// unless given) a second apart, then Abort; `retry` says so in the log as the operator asked.
enum class DeviceErrorPolicy { standard, retry, ignore, abort };
bool parse_device_error_policy(const std::string& text, DeviceErrorPolicy* policy);

constexpr int STANDARD_RETRIES = 3;
constexpr int DEVICE_RETRIES_MOST = 1000;
constexpr Nanos RETRY_PAUSE = NANOS_PER_SECOND;
constexpr Nanos PROGRESS_PERIOD = 10 * NANOS_PER_SECOND;
constexpr uint8_t ANSWER_KEY = '\r';    // for "Press any key": never ESC, never a choice of the popup

class UnattendedWatch {
public:
    UnattendedWatch(DeviceErrorPolicy policy, int most_retries, long claims_in_file)
        : policy_(policy), most_retries_(most_retries), claims_in_file_(claims_in_file) {}
    // At every store into video memory, with the run's counts.
    void stored(const VideoMemory& video, long acknowledged, long naks, Nanos now);
    // As time passes (every wait of the machine).
    void time_passes(Nanos now);
    // A wait for a key begins: the answer goes into the queue, logged.
    void key_wait(const VideoMemory& video, KeyQueue& keys, Nanos now);

private:
    void status_changed(int line, int message, Nanos now);
    void log_progress(Nanos now);
    uint8_t device_error_key(const char* error, Nanos* delay);

    DeviceErrorPolicy policy_;
    int most_retries_;
    long claims_in_file_;
    int status_[2] = {0, 0};             // the messages last logged; the window starts blank
    long acknowledged_ = 0, naks_ = 0;
    bool sending_ = false;               // from "Transfer in progress" to the hang-up or a prompt
    Nanos sending_since_ = 0, progress_at_ = 0;
    int retries_ = 0;
};
