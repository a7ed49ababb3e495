// src/platform/linux/lines/tty_line.h — a serial device through termios: the 8250's settings as
// termios flags, DTR/RTS/break and CTS/DSR/DCD through the modem-control ioctls, taken for
// exclusive use. A device that cannot be had is a port with nothing attached.
//
// The device is opened when the program first touches the port, so that the ports it never
// uses (the default /dev/ttyS* of the other COMs) are neither locked nor have DTR raised.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/i8250.h"
#include "platform/linux/lines/modem_watch.h"
#include "platform/pc/line.h"

class TtyLine : public Line {
public:
    explicit TtyLine(const std::string& path);
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    bool open_now();                  // opens if not yet tried; whether the device is ours

    void settings(Nanos at, const LineSettings& s) override;
    void control(Nanos at, bool dtr, bool rts) override;
    void line_break(Nanos at, bool on) override;
    void transmit(Nanos at, uint8_t byte) override;
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override;
    uint8_t modem_status(Nanos at) override;
    Nanos next_event(Nanos) override { return NEVER; }   // bytes and modem-line changes wake poll()
    // Linux raises DTR and RTS when it opens a tty; that is the state the program finds.
    uint8_t initial_mcr() override { return MCR_DTR | MCR_RTS; }
    int poll_descriptor() override { return fd_; }
    void descriptor_readable() override { readable_ = true; }
    bool descriptor_only_bytes() override { return true; }   // the modem lines come by the ioctls
    int modem_change_descriptor() override;
    bool polls_modem_lines() override;

private:
    bool take_uucp_lock();
    bool open_device();
    bool take_exclusive();
    void configure_raw();
    void apply_control();
    bool modem_ioctl(unsigned long request, int bits, const char* what);
    void no_modem_lines();
    void flush_output();
    void drain_output();
    void drain_briefly();
    void lost(const char* what, int error);
    void release();

    std::string path_;
    int fd_ = -1;
    std::string lock_path_;
    bool modem_lines_ = true;          // false: a device without them, such as a pseudo-terminal
    bool tried_ = false;
    bool dtr_ = true, rts_ = true;     // as the model last set them
    bool settings_applied_ = false;
    LineSettings applied_{};
    std::deque<uint8_t> unsent_;
    std::deque<uint8_t> received_;       // one read's bytes
    Nanos received_at_ = 0;              // when that read took them
    Nanos received_after_ = 0;           // the read before it emptied the device then
    Nanos emptied_at_ = 0;               // the last read that took all there was
    Nanos last_arrival_ = 0;             // given to the last byte handed on
    Nanos char_time_ = 0;                // at the settings applied; 0 before any
    bool readable_ = true;             // the next receive() reads: at the start, and when poll() says so
    std::unique_ptr<ModemWatch> watch_;   // on a device with modem lines
};

// After a signal from outside: drop DTR on every open device, so that no call stays up, and
// remove their lock files. Safe inside a signal handler.
void tty_lines_hang_up();
