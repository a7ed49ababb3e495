// src/platform/pc/pc.h — the PC every machine is: its models, the BIOS data area, and the idle
// rule that lets a polling program wait without burning time (virtual) or CPU (real).
#pragma once
#include <cstdint>

#include "platform/bios.h"
#include "platform/machine.h"
#include "platform/pc/clock.h"
#include "platform/pc/dos_files.h"
#include "platform/pc/keys.h"
#include "platform/pc/uart8250.h"
#include "platform/pc/video.h"

constexpr int COM_PORTS = 4;
constexpr uint16_t COM_BASE[COM_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint16_t EQUIPMENT_BASE = 0x4021;      // two serial ports, a floppy drive... as many PCs reported

class Pc {
public:
    Pc(bool monochrome, Nanos start_of_day);
    virtual ~Pc() = default;
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // The seam's calls.
    uint8_t port_in(uint16_t port);
    void port_out(uint16_t port, uint8_t value);
    uint16_t tick_word();
    uint16_t bios_word(uint16_t offset);
    void video_store(uint16_t segment, uint16_t offset, uint16_t cell);
    uint16_t video_load(uint16_t segment, uint16_t offset);
    void interrupts_off() {
        ++interrupts_off_count_;
        interrupts_enabled_ = false;
    }
    void interrupts_on() { interrupts_enabled_ = true; }
    void speaker(uint16_t hz) { tone(hz); }
    void cursor_shape_set(uint16_t shape);
    void cursor_position_set(uint8_t column, uint8_t row);
    int16_t console_poll();
    uint8_t console_wait();
    void pause_ms(uint16_t ms);

    // What each machine supplies.
    virtual Nanos now() = 0;
    virtual void idle_until(Nanos deadline) = 0;   // nothing is pending: let time pass, never past deadline
    virtual void bus_access() {}                   // the cost of one port or BIOS access
    virtual void wait_for_key() = 0;               // function 07h found the queue empty
    virtual void tone(uint16_t hz) = 0;            // 0 silences
    [[noreturn]] virtual void terminate(int status) = 0;
    virtual void screen_changed() {}
    virtual void video_stored(uint16_t offset, uint16_t cell) { (void)offset; (void)cell; screen_changed(); }
    virtual Nanos machine_next_event() { return NEVER; }
    virtual void key_wait_begins() {}             // function 07h is called
    virtual void line_work_begins() {}            // the first access to a serial port's registers
    virtual void receiver_looked(int com) { (void)com; }   // LSR or RBR is about to be read
    // The program has not looked at this receiver lately: when its next byte moves into RBR
    // is no event to wake for, as the move is made, at its time, when the program next runs.
    virtual bool receiver_ignored(int com, Nanos t) { (void)com; (void)t; return false; }

    void attach_line(int com, Line* line);
    Nanos next_deadline();                         // the next tick or event, whichever is first
    Nanos next_event();                            // the next change of a model, a line or the keys
    uint32_t uart_accesses() const { return uart_accesses_; }
    uint32_t interrupts_off_count() const { return interrupts_off_count_; }
    bool interrupts_enabled() const { return interrupts_enabled_; }   // as the program last set them

    uint16_t equipment_word;                 // 0040:0010 as the BIOS reports it
    DayClock day;
    VideoMemory video;
    KeyQueue keys;
    Uart8250 uart[COM_PORTS];
    DosFiles dos;

private:
    static constexpr int READ_SLOTS = 0x400 + 2;   // every I/O port, the tick word, the console
    static constexpr int SLOT_TICKS = 0x400;
    static constexpr int SLOT_CONSOLE = 0x401;

    void sync(Nanos t);
    Nanos next_event(Nanos t);
    int uart_for(uint16_t port) const;
    void idle_if_repeated(int slot, int value, Nanos t);   // t: the access's time
    bool pending_for_loop(int slot, Nanos t);
    void program_acted();
    void before_uart_access();

    int last_read_[READ_SLOTS];
    uint64_t last_seq_[READ_SLOTS];               // when each was read last, in reads
    uint64_t read_seq_ = 0;
    uint64_t last_change_seq_ = 0;               // the last read that saw something new
    uint64_t last_skip_seq_ = 0;                 // the last read that let time skip
    uint32_t uart_accesses_ = 0;
    uint32_t interrupts_off_count_ = 0;
    bool line_work_begun_ = false;
    bool interrupts_enabled_ = true;
};
