// src/platform/linux/linux_machine.cpp — the real clock, and waiting in poll() on the terminal,
// the signals and the lines, until input, the next tick or the next thing the models expect.
#include "platform/linux/linux_machine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/terminal/key_decoder.h"
#include "platform/linux/terminal/terminal.h"

namespace {
Nanos clock_ns(clockid_t clock) {
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<Nanos>(ts.tv_sec) * NANOS_PER_SECOND + ts.tv_nsec;
}

struct timespec to_timespec(Nanos ns) {
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NANOS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(ns % NANOS_PER_SECOND);
    return ts;
}
}  // namespace

Nanos local_time_of_day() {
    Nanos real = clock_ns(CLOCK_REALTIME);
    time_t seconds = static_cast<time_t>(real / NANOS_PER_SECOND);
    struct tm local{};
    localtime_r(&seconds, &local);
    Nanos since_midnight = (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * NANOS_PER_SECOND;
    return std::min(since_midnight + real % NANOS_PER_SECOND, NANOS_PER_DAY - 1);
}

LinuxMachine::LinuxMachine(bool monochrome, const LinuxDevices& devices)
    : Pc(monochrome, local_time_of_day()), devices_(devices), start_(clock_ns(CLOCK_MONOTONIC)) {
    if (devices.display != nullptr) feed_ = std::make_unique<DisplayFeed>(devices.display);
    dos.attach(devices.files, [](void* m, int status) { static_cast<LinuxMachine*>(m)->terminate(status); }, this);
}

LinuxMachine::~LinuxMachine() { shutdown(); }

void LinuxMachine::attach_com(int com, std::unique_ptr<Line> line) {
    lines_[com] = std::move(line);
    attach_line(com, lines_[com].get());
}

void LinuxMachine::shutdown() {
    if (ended_) return;
    ended_ = true;
    if (devices_.speaker != nullptr) devices_.speaker->finish(now());
    for (int com = 0; com < COM_PORTS; ++com) {
        if (lines_[com] == nullptr) continue;
        uart[com].attach(nullptr, now());
        lines_[com].reset();
    }
    if (feed_ != nullptr) feed_->stop();   // before the screen is given back: nothing draws on it after
    terminal_restore();
}

void LinuxMachine::display_resized(int width, int height) {
    width_ = width;
    height_ = height;
    if (feed_ != nullptr) feed_->resize(width, height);
    mark_dirty();
}

void LinuxMachine::video_stored(uint16_t offset, uint16_t) {
    drawn_.add(offset / 2 / SCREEN_COLUMNS);
    mark_dirty();
}

// The line work waits until the operator can see the window: a call nobody can watch is one
// nobody can stop with ESC. A resize or a stop signal wakes the wait.
void LinuxMachine::line_work_begins() {
    ScreenView view;
    if (feed_ == nullptr) return;
    while (!view_for(width_, height_, drawn_, &view)) {
        refresh();
        wait(NEVER, true);
    }
}

void LinuxMachine::on_terminate(void (*report)(void*), void* context) {
    report_ = report;
    report_context_ = context;
}

Nanos LinuxMachine::now() { return clock_ns(CLOCK_MONOTONIC) - start_; }

void LinuxMachine::idle_until(Nanos deadline) { wait(deadline, false); }

void LinuxMachine::wait_for_key() {
    refresh();
    wait(next_event(), true);
}

void LinuxMachine::bus_access() { check_stop(); }

void LinuxMachine::tone(uint16_t hz) {
    if (devices_.speaker != nullptr) devices_.speaker->tone(now(), hz);
}

void LinuxMachine::terminate(int status) {
    shutdown();
    if (report_ != nullptr) report_(report_context_);
    std::exit(status);
}

void LinuxMachine::check_stop() {
    int signal_number = signal_stop_requested();
    if (signal_number != 0) end_by_signal(signal_number);
}

void LinuxMachine::end_by_signal(int signal_number) {
    signal_stop_as(signal_number);   // the lines hang up whether the signal came or stands for a lost terminal
    shutdown();
    if (report_ != nullptr) report_(report_context_);
    signal_take_course(signal_number);
}

void LinuxMachine::refresh() {
    if (feed_ == nullptr || !dirty_) return;
    feed_->publish(video, drawn_);
    dirty_ = false;
}

void LinuxMachine::wait(Nanos deadline, bool for_key) {
    check_stop();
    Nanos t = now();
    if (esc_deadline_ <= t) decode_keys(t, false);
    refresh();
    deadline = std::min(deadline, esc_deadline_);
    PollSet set = poll_set(t, for_key, &deadline);
    if (deadline <= t) return;
    struct timespec timeout{};
    if (deadline != NEVER) timeout = to_timespec(deadline - t);
    int ready = ppoll(set.fds, static_cast<nfds_t>(set.count), deadline != NEVER ? &timeout : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) return;
    take_wake(set, now());
}

LinuxMachine::PollSet LinuxMachine::poll_set(Nanos t, bool for_key, Nanos* deadline) {
    PollSet set;
    auto add = [&set](int fd, int com, bool unwatched = false) {
        set.com[set.count] = com;
        set.receiver_unwatched[set.count] = unwatched;
        set.fds[set.count++] = pollfd{fd, POLLIN, 0};
    };
    if (devices_.key_fd >= 0) add(devices_.key_fd, PollSet::KEYS);
    if (devices_.wake_fd >= 0) add(devices_.wake_fd, PollSet::SIGNALS);
    for (int com = 0; com < COM_PORTS; ++com) {
        Line* line = uart[com].line();
        int fd = line != nullptr && !line_broken_[com] ? line->poll_descriptor() : -1;
        line_unpolled_[com] = false;
        if (fd < 0) continue;
        bool unwatched = line->descriptor_only_bytes() && !receiver_watched(com, t);
        if (unwatched && leave_unpolled(com, t, deadline)) {
            line_unpolled_[com] = true;
            line->descriptor_readable();   // whatever came meanwhile is read when the program next runs
            continue;
        }
        if (line_woke_[com] && line_woke_accesses_[com] == uart_accesses() && t < line_woke_at_[com] + LINE_REARM) {
            *deadline = std::min(*deadline, line_woke_at_[com] + LINE_REARM);
            continue;
        }
        add(fd, com, unwatched);
    }
    for (int com = 0; com < COM_PORTS; ++com) {
        Line* line = uart[com].line();
        if (line == nullptr || line_broken_[com]) continue;
        int changes = line->modem_change_descriptor();
        if (changes >= 0) add(changes, PollSet::MODEM_CHANGE);
        if (!for_key && line->polls_modem_lines()) *deadline = std::min(*deadline, t + LINE_STATUS_CAP);
    }
    return set;
}

void LinuxMachine::take_wake(const PollSet& set, Nanos woke) {
    for (int slot = 0; slot < set.count; ++slot) {
        short events = set.fds[slot].revents;
        if (events == 0) continue;
        int com = set.com[slot];
        if (com == PollSet::SIGNALS) {
            take_signals();
        } else if (com == PollSet::KEYS) {
            read_keys(woke);
        } else if (com == PollSet::MODEM_CHANGE) {
            uint64_t count = 0;   // the program reads MSR itself as its loop comes round
            ssize_t ignored = ::read(set.fds[slot].fd, &count, sizeof count);
            (void)ignored;
        } else {
            // An unplugged adapter reports an error for ever; its line tells the program itself.
            if (events & (POLLERR | POLLHUP | POLLNVAL)) line_broken_[com] = true;
            line_woke_[com] = true;
            line_woke_at_[com] = woke;
            line_woke_accesses_[com] = uart_accesses();
            if (events & (POLLIN | POLLERR | POLLHUP)) uart[com].line()->descriptor_readable();   // a read tells what it is
            uart[com].sync(woke);
            if (set.receiver_unwatched[slot]) mute_line(com, woke);
        }
    }
    if (esc_deadline_ != NEVER && woke >= esc_deadline_) decode_keys(woke, false);
}

void LinuxMachine::receiver_looked(int com) {
    ++receiver_looks_[com];
    if (!line_unpolled_[com]) return;
    line_unpolled_[com] = false;
    uart[com].line()->descriptor_readable();   // what came since the last drain, before the read
}

bool LinuxMachine::receiver_ignored(int com, Nanos t) {
    Line* line = uart[com].line();
    return line != nullptr && line->descriptor_only_bytes() && receiver_looks_[com] == receiver_looks_seen_[com] &&
           t >= receiver_watched_until_[com];
}

bool LinuxMachine::receiver_watched(int com, Nanos t) {
    if (receiver_looks_[com] != receiver_looks_seen_[com]) {
        receiver_looks_seen_[com] = receiver_looks_[com];
        receiver_watched_until_[com] = t + RECEIVER_WATCH;
    }
    if (t >= receiver_watched_until_[com]) return false;
    line_muted_until_[com] = 0;
    return true;
}

// A wait that ends by the next tick anyway leaves the line to that tick; so does a muted line
// until its tick, and once more while the last drain found bytes.
bool LinuxMachine::leave_unpolled(int com, Nanos t, Nanos* deadline) {
    if (line_muted_until_[com] != 0 && line_muted_until_[com] <= t) {
        if (uart[com].bytes_taken() != line_taken_at_mute_[com])
            mute_line(com, t);
        else
            line_muted_until_[com] = 0;
    }
    if (line_muted_until_[com] > t) {
        *deadline = std::min(*deadline, line_muted_until_[com]);
        return true;
    }
    return *deadline <= day.next_tick(t);
}

void LinuxMachine::mute_line(int com, Nanos t) {
    line_muted_until_[com] = day.next_tick(t);
    line_taken_at_mute_[com] = uart[com].bytes_taken();
}

void LinuxMachine::take_signals() {
    signal_drain_wake();
    check_stop();
    if (!signal_take_resized() || feed_ == nullptr) return;
    int width = 0, height = 0;
    terminal_size(&width, &height);
    display_resized(width, height);
    refresh();
}

// One read takes what the terminal holds (poll() reports what is left, if anything), so the
// same keys never wake the machine twice.
void LinuxMachine::read_keys(Nanos at) {
    if (key_count_ == KEY_BUFFER) decode_keys(at, false);
    ssize_t n = ::read(devices_.key_fd, key_bytes_ + key_count_, static_cast<size_t>(KEY_BUFFER - key_count_));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) end_by_signal(SIGHUP);   // EOF or EIO: the terminal is gone, as if it had hung up
    if (key_count_ == 0) esc_deadline_ = at + ESC_WAIT;
    key_count_ += static_cast<int>(n);
    decode_keys(at, true);
}

void LinuxMachine::decode_keys(Nanos at, bool more_may_come) {
    int used_total = 0;
    while (used_total < key_count_) {
        DosKey key;
        int used = decode_key(key_bytes_ + used_total, key_count_ - used_total, more_may_come, &key);
        if (used == 0) break;
        used_total += used;
        if (key.length > 0) keys.push(at, key.bytes[0], key.length == 2 ? key.bytes[1] : -1);
    }
    std::memmove(key_bytes_, key_bytes_ + used_total, static_cast<size_t>(key_count_ - used_total));
    key_count_ -= used_total;
    if (key_count_ == 0) esc_deadline_ = NEVER;
}
