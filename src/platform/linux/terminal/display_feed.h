// src/platform/linux/terminal/display_feed.h — the picture drawn on a thread of its own. On the PC a
// store into video memory was on the screen at the next refresh, whatever the program did; here
// the machine hands a snapshot of video memory to this thread whenever it has changed, and the
// thread brings the terminal up to date with the newest it holds, at most as often as the VGA
// refreshed its text mode (70 times a second), so that no change waits longer than one refresh.
// So a frame on the line never holds up the picture, and a slow terminal never holds up a byte.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/terminal/display.h"

// One refresh of the VGA's 70 Hz text mode: the least time between two drawings. A change that
// comes just after a drawing waits this long, which keeps every change within 20 ms.
constexpr std::chrono::microseconds DISPLAY_REFRESH{14286};

class DisplayFeed {
public:
    explicit DisplayFeed(Display* display);
    ~DisplayFeed() { stop(); }
    DisplayFeed(const DisplayFeed&) = delete;
    DisplayFeed& operator=(const DisplayFeed&) = delete;

    void publish(const VideoMemory& video, const RowSpan& drawn);   // copies; never waits for the terminal
    void resize(int width, int height);                             // drawn whole at the next refresh
    void progress(const TransferProgress& progress);                // shown at the next refresh
    // The thread ends; a drawing stuck on a terminal that takes nothing is given up. Repeatable.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    void run();

    Display* display_;
    std::mutex mutex_;
    std::condition_variable wake_;
    VideoMemory pending_{false};
    RowSpan pending_drawn_;
    TransferProgress pending_progress_;
    bool fresh_ = false;
    bool resized_ = false;
    int width_ = SCREEN_COLUMNS, height_ = SCREEN_ROWS;
    bool stopping_ = false;
    VideoMemory drawing_{false};   // the thread's own copy, drawn outside the lock
    std::thread thread_;           // last: starts once the rest is ready
};
