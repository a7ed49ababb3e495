// src/platform/pc/uart8250.h — the 8250's registers, paced by the line rate, wired to a Line.
#pragma once
#include <cstdint>

#include "platform/i8250.h"
#include "platform/pc/clock.h"
#include "platform/pc/line.h"

class Uart8250 {
public:
    void attach(Line* line, Nanos now);            // also takes MCR from what the line reports
    Line* line() const { return line_; }

    uint8_t read(uint16_t offset, Nanos now);
    void write(uint16_t offset, uint8_t value, Nanos now);

    void sync(Nanos now);                          // settle everything due by now
    // The model's or the line's next change; `receiving` false leaves out RBR's next load.
    Nanos next_deadline(bool receiving = true) const;
    bool byte_waiting() const { return (lsr_ & LSR_DR) != 0; }
    uint32_t bytes_taken() const { return bytes_taken_; }   // from the line, ever: a count that moves

private:
    struct Received { uint8_t byte; Nanos arrived; };
    struct BreakChange { Nanos due; bool on; };
    static constexpr int RX_QUEUE = 4096;
    static constexpr int BREAK_CHANGES = 8;

    void write_thr(uint8_t value, Nanos now);
    void write_lcr(uint8_t value, Nanos now);
    void write_mcr(uint8_t value, Nanos now);
    void start_shift(Nanos at);
    void finish_shift();
    void queue_break(bool on, Nanos now);
    void apply_break();
    void settle_output(Nanos now);
    void settle_receiver(Nanos now);
    Nanos output_empty_at(Nanos now) const;
    Nanos next_rbr_load() const;
    LineSettings current_settings() const { return LineSettings{divisor_, static_cast<uint8_t>(lcr_ & LCR_FORMAT)}; }

    Line* line_ = nullptr;
    Nanos last_sync_ = 0;

    uint8_t rbr_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, lsr_ = LSR_THRE | LSR_TEMT, scr_ = 0;
    Nanos rbr_arrived_ = 0;
    uint16_t divisor_ = 0;
    LineSettings handed_{};
    bool settings_handed_ = false;

    bool thr_full_ = false;
    uint8_t thr_ = 0;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    Nanos shift_done_ = 0;

    // Break changes wait for the bytes written before them to leave whole.
    BreakChange breaks_[BREAK_CHANGES];
    int break_count_ = 0;

    Received rx_[RX_QUEUE];
    int rx_head_ = 0, rx_count_ = 0;
    Nanos last_load_ = -NEVER / 2;
    uint32_t bytes_taken_ = 0;
};
