// src/platform/pc/line.h — what the UART's pins are wired to: a modem, a tty, a network port.
#pragma once
#include <cstdint>

#include "platform/pc/clock.h"

// Speed and character format as the 8250 holds them.
struct LineSettings {
    uint16_t divisor = 0;   // 115200 / baud
    uint8_t format = 0;     // LCR bits 0-5: word length, stop bits, parity
    bool operator==(const LineSettings& other) const { return divisor == other.divisor && format == other.format; }
    bool operator!=(const LineSettings& other) const { return !(*this == other); }
};

int  line_data_bits(uint8_t format);
int  line_stop_bits(uint8_t format);
bool line_parity_enabled(uint8_t format);
bool line_parity_even(uint8_t format);
uint32_t line_baud(uint16_t divisor);             // 0 for a divisor of 0
Nanos character_time(const LineSettings& s);       // start + data + parity + stop bits

// Every call carries the time it happens; the UART makes calls in time order.
class Line {
public:
    virtual ~Line() = default;
    virtual void settings(Nanos at, const LineSettings& s) = 0;
    virtual void control(Nanos at, bool dtr, bool rts) = 0;
    virtual void line_break(Nanos at, bool on) = 0;
    virtual void transmit(Nanos at, uint8_t byte) = 0;
    // The oldest byte that had arrived by `until`, with its arrival time; false when none.
    virtual bool receive(Nanos until, uint8_t* byte, Nanos* arrived) = 0;
    virtual uint8_t modem_status(Nanos at) = 0;      // MSR_CTS | MSR_DSR | MSR_DCD
    virtual Nanos next_event(Nanos after) = 0;       // when the line next changes by itself, or NEVER
    virtual uint8_t initial_mcr() { return 0; }      // DTR/RTS as the line was found
    virtual int poll_descriptor() { return -1; }     // for a machine that sleeps in poll()
    virtual void descriptor_readable() {}            // poll() found bytes on poll_descriptor()
    // Whether poll_descriptor() brings received bytes alone (a tty), so that a machine may leave
    // it unpolled while the program does not look at the receiver and drain it later; a
    // descriptor that also brings the modem lines or a call's progress must be watched always.
    virtual bool descriptor_only_bytes() { return false; }
    // A modem's DCD, DSR and CTS changes bring no byte: a line whose driver can tell of them
    // gives a descriptor (an eventfd) that becomes readable when they change; one that cannot
    // asks to be looked at now and then.
    virtual int modem_change_descriptor() { return -1; }
    virtual bool polls_modem_lines() { return false; }
    // The program read this received byte from RBR at `at`; it had arrived at `arrived`. What it
    // took, not what the line sent: a byte overrun in RBR is never read.
    virtual void byte_read(Nanos at, uint8_t byte, Nanos arrived) { (void)at; (void)byte; (void)arrived; }
    // Received bytes thrown away, as an overrun would lose them: more than the port could hold.
    virtual uint64_t bytes_dropped() const { return 0; }
};

// Passes every call on to another line, so that a line built around one (a trace, a modem and
// its far end, a test's watch) overrides only what it adds and never drops a call it does not
// know of. The inner line must outlive it.
class ForwardingLine : public Line {
public:
    explicit ForwardingLine(Line* inner) : inner_(inner) {}
    void settings(Nanos at, const LineSettings& s) override { inner_->settings(at, s); }
    void control(Nanos at, bool dtr, bool rts) override { inner_->control(at, dtr, rts); }
    void line_break(Nanos at, bool on) override { inner_->line_break(at, on); }
    void transmit(Nanos at, uint8_t byte) override { inner_->transmit(at, byte); }
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override { return inner_->receive(until, byte, arrived); }
    uint8_t modem_status(Nanos at) override { return inner_->modem_status(at); }
    Nanos next_event(Nanos after) override { return inner_->next_event(after); }
    uint8_t initial_mcr() override { return inner_->initial_mcr(); }
    int poll_descriptor() override { return inner_->poll_descriptor(); }
    void descriptor_readable() override { inner_->descriptor_readable(); }
    bool descriptor_only_bytes() override { return inner_->descriptor_only_bytes(); }
    int modem_change_descriptor() override { return inner_->modem_change_descriptor(); }
    bool polls_modem_lines() override { return inner_->polls_modem_lines(); }
    void byte_read(Nanos at, uint8_t byte, Nanos arrived) override { inner_->byte_read(at, byte, arrived); }
    uint64_t bytes_dropped() const override { return inner_->bytes_dropped(); }

private:
    Line* inner_;
};

// Nothing on the pins: no signals, no bytes.
class NullLine : public Line {
public:
    void settings(Nanos, const LineSettings&) override {}
    void control(Nanos, bool, bool) override {}
    void line_break(Nanos, bool) override {}
    void transmit(Nanos, uint8_t) override {}
    bool receive(Nanos, uint8_t*, Nanos*) override { return false; }
    uint8_t modem_status(Nanos) override { return 0; }
    Nanos next_event(Nanos) override { return NEVER; }
};
