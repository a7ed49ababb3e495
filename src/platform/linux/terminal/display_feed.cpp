// src/platform/linux/terminal/display_feed.cpp — snapshots in, drawings out, on the display's thread.
#include "platform/linux/terminal/display_feed.h"

#include <pthread.h>

#include <csignal>

DisplayFeed::DisplayFeed(Display* display) : display_(display), thread_([this] { run(); }) {}

void DisplayFeed::publish(const VideoMemory& video, const RowSpan& drawn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = video;
        pending_drawn_ = drawn;
        fresh_ = true;
    }
    wake_.notify_one();
}

void DisplayFeed::resize(int width, int height) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        width_ = width;
        height_ = height;
        resized_ = true;
    }
    wake_.notify_one();
}

void DisplayFeed::progress(const TransferProgress& progress) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_progress_ = progress;
        fresh_ = true;
    }
    wake_.notify_one();
}

void DisplayFeed::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    display_->abandon();
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// A change that comes long after the last drawing is drawn at once; changes that come closer
// together than a refresh are drawn together, the newest state of each cell.
void DisplayFeed::run() {
    // The machine's thread takes the process's signals; a crash here still reaches its handler.
    sigset_t others;
    sigfillset(&others);
    for (int crash : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&others, crash);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point last_drawn = Clock::now() - DISPLAY_REFRESH;
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || fresh_ || resized_; });
        wake_.wait_until(lock, last_drawn + DISPLAY_REFRESH, [this] { return stopping_; });
        if (stopping_) return;
        bool resized = resized_;
        int width = width_, height = height_;
        drawing_ = pending_;
        RowSpan drawn = pending_drawn_;
        TransferProgress progress = pending_progress_;
        fresh_ = resized_ = false;
        lock.unlock();
        if (resized) display_->resize(width, height);
        display_->set_progress(progress);
        display_->show(drawing_, drawn);
        last_drawn = Clock::now();
        lock.lock();
    }
}
