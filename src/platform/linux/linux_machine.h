// src/platform/linux/linux_machine.h — the PC on Linux: the real clock, the operator's terminal
// for keys and screen, tones, POSIX files, and lines behind the COM ports. A waiting program
// sleeps in poll() here, never spinning.
#pragma once
#include <poll.h>

#include <cstdint>
#include <memory>

#include "platform/linux/terminal/display.h"
#include "platform/linux/terminal/display_feed.h"
#include "platform/linux/sound/tones.h"
#include "platform/pc/pc.h"

struct LinuxDevices {
    Display* display = nullptr;     // nullptr: no screen (a benchmark); drawn from a thread of its own
    int key_fd = -1;                // the terminal's input, or -1
    int wake_fd = -1;               // woken by signals, or -1
    Speaker* speaker = nullptr;     // nullptr: silent
    FileSystem* files = nullptr;
};

constexpr Nanos LINE_REARM = NANOS_PER_MS;   // under a character time at 9600 baud

// A device whose driver cannot tell of its modem lines' changes is looked at this often.
constexpr Nanos LINE_STATUS_CAP = 10 * NANOS_PER_MS;

// The program reads the receiver while it has looked at LSR or RBR this recently: two ticks, so
// that a loop that looks at it once a pass stays a reader between its waits.
constexpr Nanos RECEIVER_WATCH = 110 * NANOS_PER_MS;

class LinuxMachine : public Pc {
public:
    LinuxMachine(bool monochrome, const LinuxDevices& devices);
    ~LinuxMachine() override;

    void attach_com(int com, std::unique_ptr<Line> line);   // the machine keeps the line
    // The run ends: the speaker stops, the lines close, the terminal is given back. Repeatable.
    void shutdown();
    // The terminal's size, at the start and after every change.
    void display_resized(int width, int height);
    // How far a transfer is, shown beside the window where the terminal has the room.
    void show_progress(const TransferProgress& progress) {
        if (feed_ != nullptr) feed_->progress(progress);
    }
    // Called after shutdown() by terminate(), before the process exits with the status.
    void on_terminate(void (*report)(void* context), void* context);

    Nanos now() override;
    void idle_until(Nanos deadline) override;
    void bus_access() override;
    void wait_for_key() override;
    void tone(uint16_t hz) override;
    [[noreturn]] void terminate(int status) override;
    void screen_changed() override { mark_dirty(); }
    void video_stored(uint16_t offset, uint16_t) override;
    Nanos machine_next_event() override { return esc_deadline_; }
    void key_wait_begins() override { refresh(); }
    void line_work_begins() override;
    void receiver_looked(int com) override;
    bool receiver_ignored(int com, Nanos t) override;

private:
    static constexpr int KEY_BUFFER = 256;

    // The descriptors a wait sleeps on; `com` says whose each is: a COM port, or one of these.
    struct PollSet {
        static constexpr int KEYS = -1, SIGNALS = -2, MODEM_CHANGE = -3;
        static constexpr int MOST = 2 + 2 * COM_PORTS;   // a line's bytes and its modem changes
        struct pollfd fds[MOST];
        int com[MOST];
        bool receiver_unwatched[MOST];   // a line's bytes that nobody reads
        int count = 0;
    };

    void wait(Nanos deadline, bool for_key);
    PollSet poll_set(Nanos t, bool for_key, Nanos* deadline);
    void take_wake(const PollSet& set, Nanos woke);
    bool receiver_watched(int com, Nanos t);
    bool leave_unpolled(int com, Nanos t, Nanos* deadline);
    void mute_line(int com, Nanos t);
    void take_signals();
    void check_stop();
    [[noreturn]] void end_by_signal(int signal_number);
    void read_keys(Nanos at);
    void decode_keys(Nanos at, bool more_may_come);
    void refresh();
    void mark_dirty() { dirty_ = true; }

    LinuxDevices devices_;
    Nanos start_;
    std::unique_ptr<Line> lines_[COM_PORTS];
    bool line_broken_[COM_PORTS] = {};    // its descriptor reported an error: no longer polled
    // A descriptor that woke the machine is polled again once the program has looked at a port
    // since, or LINE_REARM later: bytes that the 8250's full queue cannot take must not wake
    // it over and over, and bytes that come while the program does not look still get their
    // arrival times.
    bool line_woke_[COM_PORTS] = {};
    Nanos line_woke_at_[COM_PORTS] = {};
    uint32_t line_woke_accesses_[COM_PORTS] = {};
    // While the program does not look at a receiver (it waits for carrier, a key, the clock), a
    // line that brings only bytes wakes nothing: it is left unpolled and read when the program
    // next runs (at the tick its wait ends on, or when it looks at LSR or RBR). A key wait has
    // no tick: the first byte wakes it, then the line is muted until the next tick, and again
    // for as long as each tick's drain finds bytes.
    uint32_t receiver_looks_[COM_PORTS] = {};
    uint32_t receiver_looks_seen_[COM_PORTS] = {};
    Nanos receiver_watched_until_[COM_PORTS] = {};
    bool line_unpolled_[COM_PORTS] = {};
    Nanos line_muted_until_[COM_PORTS] = {};
    uint32_t line_taken_at_mute_[COM_PORTS] = {};
    std::unique_ptr<DisplayFeed> feed_;
    bool dirty_ = true;
    RowSpan drawn_;                       // the rows the program has stored into
    int width_ = SCREEN_COLUMNS, height_ = SCREEN_ROWS;
    bool ended_ = false;
    void (*report_)(void*) = nullptr;
    void* report_context_ = nullptr;

    uint8_t key_bytes_[KEY_BUFFER];
    int key_count_ = 0;
    Nanos esc_deadline_ = NEVER;          // a lone ESC or a part of a sequence waits until then
};

// The time of day by the local clock, as the BIOS counted from midnight.
Nanos local_time_of_day();
